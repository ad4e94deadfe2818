#!/bin/sh
# The windows_program test: runs the Windows test program once, under Wine, headless, in a private
# Wine prefix that is made once per build folder and then reused.
# Usage: run_windows_program.sh <program.exe> <prefix folder>
# Exits 77 (skipped) when Wine is not installed or the program could not be built for want of
# mingw-w64.
set -eu
program=$1
# Wine takes only an absolute prefix.
case $2 in
/*) prefix=$2 ;;
*) prefix=$PWD/$2 ;;
esac

if ! command -v wine >/dev/null 2>&1 || ! wine --version >/dev/null 2>&1; then
  echo "Skipped: Wine is not installed (Debian packages wine64 and wine); the Windows test program" \
    "does not run."
  exit 77
fi
if [ ! -f "$program" ]; then
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
    ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    echo "Skipped: mingw-w64 is not installed, so there is no Windows test program to run."
    exit 77
  fi
  echo "The Windows test program $program was not built."
  exit 1
fi

# No console noise, no offer to install Mono or Gecko, no window on anyone's X server.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.vantri-ready" ]; then
  # Made aside and moved into place when complete: a run cut short leaves no half-made prefix.
  fresh="$prefix.making"
  rm -rf "$fresh"
  made=$(mktemp)
  # Windows without a display: the null graphics driver.
  if ! { WINEPREFIX="$fresh" wine wineboot --init &&
    WINEPREFIX="$fresh" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
    WINEPREFIX="$fresh" wineserver --wait; } >"$made" 2>&1 </dev/null; then
    echo "Wine could not make its prefix $fresh:"
    cat "$made"
    rm -f "$made"
    exit 1
  fi
  rm -f "$made"
  rm -rf "$prefix"
  mv "$fresh" "$prefix"
  touch "$prefix/.vantri-ready"
fi

export WINEPREFIX="$prefix"
# Wine's own processes (its server, its services) live on for a while after the program and keep
# the descriptors they were started with: the program writes into a file, not into the test's
# pipes, so that the test ends with the program.
output=$(mktemp)
status=0
wine "$program" >"$output" 2>&1 </dev/null || status=$?
cat "$output"
rm -f "$output"
exit "$status"
