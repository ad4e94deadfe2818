#!/bin/sh
# The windows_sources test: configures the mingw-w64 cross build once, then builds it, which
# compiles every source that only Windows builds and links the Windows test program.
# Usage: compile_windows_sources.sh <cross project> <cross build folder> <settings file>
# Exits 77 (skipped) when mingw-w64 is not installed.
set -eu
project=$1
build=$2
settings=$3

# posix threads: the standard library's threads and mutexes, which the win32 flavour lacks.
compiler=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
if [ -z "$compiler" ]; then
  echo "Skipped: mingw-w64 is not installed (Debian package g++-mingw-w64-x86-64-posix);" \
    "the Windows sources are not compiled."
  exit 77
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$project/mingw-w64.cmake" -DCMAKE_CXX_COMPILER="$compiler" \
    -DVANTRI_SETTINGS="$settings"
fi
# -k 0: every source that does not compile is reported, not only the first.
exec cmake --build "$build" -j 2 -- -k 0
