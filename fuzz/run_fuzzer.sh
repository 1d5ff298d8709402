#!/bin/sh
# Runs one fuzz target for a bounded time and reports libFuzzer's final stats.
#
#   run_fuzzer.sh FUZZER SEEDS WORK SECONDS MAX_LEN [DICT]
#
# New inputs go to the scratch corpus WORK (first corpus folder); the
# committed seed folder SEEDS is only read. A crash or a failed property
# leaves the input in WORK/../<target>-crash-* and makes this script fail
# with the end of the fuzzer's output.
set -u
fuzzer=$1 seeds=$2 work=$3 seconds=$4 max_len=$5 dict=${6:-}
name=$(basename "$fuzzer")
mkdir -p "$work"
log="$work.log"

set -- -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work-" "$work" "$seeds"
[ -n "$dict" ] && set -- -dict="$dict" "$@"

"$fuzzer" "$@" >"$log" 2>&1
rc=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
units=$(find "$work" -type f | wc -l)
if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$name: FAILED (exit code $rc) after ${runs:-?} executions; full output in $log"
    exit "$rc"
fi
echo "$name: ${runs:-?} executions in ${seconds} s, ${added:-?} new inputs, ${units} in the scratch corpus, peak RSS ${rss:-?} MB"
