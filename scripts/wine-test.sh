#!/usr/bin/env bash
# Runs a test program of the Windows build under Wine (the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR), with its results on standard output as
# ctest expects them: QtTest on Windows writes its log to the debugger, not
# to a standard output that is no console, so the log goes to a file that
# is copied out as it grows. The exit code is the test's.
set -uo pipefail
program=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/wine-test.XXXXXX")
trap 'rm -f "$log"' EXIT
wine "$program" "$@" -o "Z:${log//\//\\},txt" &
test_pid=$!
tail -n +1 -f --pid="$test_pid" "$log" &
tail_pid=$!
wait "$test_pid"
code=$?
wait "$tail_pid"
exit "$code"
