#!/usr/bin/env bash
# Installs what is missing, builds Morvane and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium: the real-browser test (tests/tst_pty_browser.cpp)
bash scripts/deps.sh chromium
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j2
