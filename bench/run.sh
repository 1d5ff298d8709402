#!/usr/bin/env bash
# The benchmark in one command: installs what is missing (the build
# dependencies, socat and ser2net from Debian's packages), builds Morvane and
# the driver, runs every workload against every bridge and writes
# bench/RESULTS.md and bench/answer-time.png.
#   bash bench/run.sh            full run (about twenty minutes)
#   bash bench/run.sh --smoke    a few repetitions, to see that it works
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target morvane morvane-bench

echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" \
     "(a busy machine makes the figures noisy)"
out=bench
[ "${1:-}" = "--smoke" ] && out="$build/bench/smoke"
exec "$build/bench/morvane-bench" --morvane "$build/morvane" --out "$out" \
     --command "bash bench/run.sh${*:+ $*}" "$@"
