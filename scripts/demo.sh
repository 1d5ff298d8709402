#!/usr/bin/env bash
# Morvane with a simulated device, in one command: builds what is missing,
# starts morvane-devsim on a free COM name, points a fresh settings folder at
# it and starts Morvane. Open the address it prints in a browser. Ctrl+C (or
# closing Morvane) stops both and removes the temporary settings folder; your
# own settings are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=${BUILD_DIR:-build}
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target morvane morvane-devsim

work=$(mktemp -d)
sim_pid=
app_pid=
cleanup() {
    trap - EXIT INT TERM
    [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/Nuvreth"

# The device, on the first free name of COM200..COM255.
"$build/tools/devsim/morvane-devsim" >"$work/devsim.out" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/devsim.out" ] && break; sleep 0.1; done
read -r com pty <"$work/devsim.out" || { echo "the simulator did not start" >&2; exit 1; }

# The first free TCP port from 24111 up.
port=24111
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

# Settings file: the device's COM port and the TCP port.
printf '[RS]\nCOM=%s\n[TCP]\nPort=%s\n' "${com#COM}" "$port" >"$XDG_CONFIG_HOME/Nuvreth/morvane.conf"

echo "Simulated device on $com ($pty)."
echo "Open http://localhost:$port/ in a browser (Connect in Morvane scans and opens it too)."
echo "Ctrl+C stops the demo."
"$build/morvane" &
app_pid=$!
wait "$app_pid" || true
app_pid=
