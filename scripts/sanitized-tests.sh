#!/usr/bin/env bash
# Runs the tests that do I/O (net, reply, compress, integration) from a sanitizer
# build: sanitized-tests.sh BUILD_DIR address|thread [JOBS]
#
# Every sanitized process (the test programs, and the proxy and mock they start)
# writes its reports into BUILD_DIR/sanitizer-reports. Any file there fails the
# run, so a report counts even from a child whose exit status no test checks.
set -euo pipefail
build=$(realpath "$1")
kind=$2
jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

case $kind in
  address)
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    ;;
  thread)
    # Every race is reported, not only the first; the run goes on.
    export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan"
    ;;
  *)
    echo "usage: $0 BUILD_DIR address|thread [JOBS]" >&2
    exit 2
    ;;
esac

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -L '^(net|reply|compress|integration)$') ||
  status=$?
shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  echo "${#found[@]} sanitizer report file(s) in $reports" >&2
  status=1
fi
exit $status
