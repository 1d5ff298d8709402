#!/usr/bin/env bash
# Installs what is missing, builds Morvane and runs the whole test suite, in
# five parts, each in a build directory of its own (the package in the normal one):
#   1. build/       the normal build and its tests;
#   2. build/       the Debian package, built and checked with the desktop's
#                   validators (scripts/check-package.sh);
#   3. build-asan/  the same tests built with AddressSanitizer (leaks too) and
#                   UndefinedBehaviorSanitizer: any finding fails its test;
#   4. build-fuzz/  the libFuzzer targets (clang), each run for a bounded
#                   time (MORVANE_FUZZ_SECONDS, 20 s by default) on its seeds;
#   5. build-windows/  the Windows program, cross-built with MinGW-w64, its
#                   tests and an end-to-end run under Wine
#                   (scripts/windows-test.sh).
# Every part runs even when an earlier one failed; the exit code is non-zero
# when any part failed. Set MORVANE_TEST_PARTS (e.g. "normal asan") to run
# only some parts.
set -uo pipefail
cd "$(dirname "$0")/.."

# chromium: the real-browser test (tests/tst_pty_browser.cpp); xvfb,
# openbox, trayer: the tests on a real X server with a window manager and a
# tray (tests/tst_x11*.cpp); dpkg-dev, file, binutils, desktop-file-utils,
# appstream, man-db, lintian: building and checking the package;
# libc6-dev-ppc64el-cross: the headers of ppc64el, for which clang compiles
# the custom baud rate code (tests/check-custom-rate-ports.sh)
bash scripts/deps.sh clang libclang-rt-14-dev chromium xvfb openbox trayer \
    dpkg-dev file binutils desktop-file-utils appstream man-db lintian libc6-dev-ppc64el-cross || exit 1

jobs=$(nproc)
parts=${MORVANE_TEST_PARTS:-normal package asan fuzz windows}
fuzz_seconds=${MORVANE_FUZZ_SECONDS:-20}
failed=()

want() { [[ " $parts " == *" $1 "* ]]; }

part_normal() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build build -j"$jobs" &&
        ctest --test-dir build --output-on-failure -j2
}

# Left out of the sanitizer run (they run in the normal part): tests that
# bound the process's memory growth or rely on the relay keeping pace with a
# paced device, which ASan's quarantine and slower code change; and the
# program on a real X server, where the sanitizer stops in system libraries
# before our code runs (libxkbcommon-x11 reads past a string under
# strict_string_checks, libdbus keeps its buffers).
asan_skip='^(tst_pty_reliab_clients|tst_x11activation|tst_x11desktop)$'

part_package() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        bash scripts/check-package.sh build
}

part_asan() {
    # Debug: Qt's own assertions in its inline code (index checks of QList and
    # QByteArray, ...) are on as well. Allocation stacks are unwound the slow
    # way: Qt is built without frame pointers, and the leak suppressions for
    # Qt's own allocations (lsan.supp) must see the Qt frames.
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=address,undefined &&
        cmake --build build-asan -j"$jobs" &&
        ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:fast_unwind_on_malloc=0:malloc_context_size=10 \
        LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp":print_suppressions=0 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build-asan --output-on-failure -j2 -E "$asan_skip"
}

part_fuzz() {
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORVANE_FUZZ=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_FUZZ_SECONDS="$fuzz_seconds" &&
        cmake --build build-fuzz -j"$jobs" &&
        ctest --test-dir build-fuzz -V -j2
}

# Installs its own tools (MinGW-w64, Wine, Xvfb) and gets Qt for Windows.
part_windows() {
    bash scripts/windows-test.sh
}

for part in normal package asan fuzz windows; do
    want "$part" || continue
    if [ "$part" = fuzz ] && [ ${#failed[@]} -gt 0 ]; then
        echo "=== Failed so far: ${failed[*]}"
    fi
    echo "=== Test part: $part"
    "part_$part" || failed+=("$part")
done

[ ${#failed[@]} -eq 0 ]
