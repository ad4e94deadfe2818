#!/bin/sh
# Runs one test command of a sanitizer build (scripts/test --sanitize). AddressSanitizer, its leak
# check and UndefinedBehaviorSanitizer write their reports into a folder of this run, whichever
# process they come from: the test itself, or a program it started (the overlay, the stand-in,
# a helper). Any report fails the test, even when the process that wrote it was never asked how
# it ended.
#   run_sanitized.sh <program> [arguments...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
reports=$(mktemp -d "${TMPDIR:-/tmp}/vantri-sanitizer.XXXXXX")
trap 'rm -rf "$reports"' EXIT

# log_path is shared by both tools; each process writes <prefix>.<pid>.
export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/lsan_suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

"$@"
status=$?

found=0
for report in "$reports"/report.*; do
  [ -e "$report" ] || continue
  found=1
  echo "==== sanitizer report $(basename "$report") ====" >&2
  cat "$report" >&2
done
if [ "$found" -ne 0 ]; then
  echo "FAIL: a sanitizer report was written (test status $status)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
