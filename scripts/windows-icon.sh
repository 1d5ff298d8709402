#!/usr/bin/env bash
# Draws the Windows program's icon, app/resources/morvane.ico, from the
# icon's SVG with the build's drawer (morvane-svgpng, Linux build in
# BUILD_DIR, default build/): every size Windows shows, from the 16-pixel
# one of a window's title to the 256-pixel one of Explorer's large view.
# Run it after changing app/resources/morvane.svg and commit the result;
# the Windows build (whose Qt has no SVG support) only reads it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target morvane-svgpng
"$build/tools/svgpng/morvane-svgpng" --ico app/resources/morvane.svg app/resources/morvane.ico \
    16 20 24 32 40 48 64 256
echo "Wrote app/resources/morvane.ico"
