#!/usr/bin/env bash
# The Windows part of the tests (scripts/test.sh runs it as the part
# "windows"): cross-builds Morvane for Windows with MinGW-w64 in
# build-windows/, then under Wine, on an X server of its own (Xvfb) and in a
# Wine prefix of its own that it removes afterwards:
#   1. the Windows build's tests (ctest in build-windows/, each program run
#      by scripts/wine-test.sh);
#   2. the end-to-end test tests/wine/tst_wine_endtoend, built in the Linux
#      build build/, which runs morvane.exe against the device simulator;
#   3. the installer's test tests/wine/tst_wine_installer: the installer the
#      build made, installed and removed in the same prefix, the installed
#      program against the device simulator.
# Prints how long the build and the runs under Wine took. Exit code non-zero
# when anything failed.
#
# Qt for MinGW comes from scripts/qt-mingw.sh (a ready archive, or built
# here once). MORVANE_WINDOWS_BUILD_TYPE picks the build type (Release).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$(date +%s)

# The cross compiler, Wine (64-bit only), NSIS for the installer, an X
# server, a way to press a button on it, and the host tools of the Linux Qt
# for the cross build.
bash scripts/deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis \
    xvfb xdotool qt6-base-dev-tools ninja-build xz-utils || exit 1

qt=$(bash scripts/qt-mingw.sh) || exit 1
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

failed=()
cmake -G Ninja -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$qt/mingw.cmake" \
    -DCMAKE_BUILD_TYPE="${MORVANE_WINDOWS_BUILD_TYPE:-Release}" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-test.sh" &&
    cmake --build build-windows -j"$jobs" || exit 1
# The end-to-end test and the device simulator are Linux programs.
{ [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo; } &&
    cmake --build build -j"$jobs" --target tst_wine_endtoend tst_wine_installer morvane-devsim || exit 1
installer=$(ls -t build-windows/Morvane-*-setup.exe 2>/dev/null | head -1)
[ -n "$installer" ] || { echo "the Windows build made no installer"; exit 1; }
built=$(date +%s)

# Wine: a prefix of our own (also when run as root, as CI does), no .NET or
# browser engine to offer, no menu entries of the desktop made for the
# installer's shortcuts, no debug chatter.
work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-windows.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
xvfb_pid=
cleanup() {
    wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# An X server on a free display: Xvfb picks the number and tells it.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")

# The prefix, and one Wine server for every program of the run: the ports
# registered in the volatile part of the registry last as long as it does.
wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
wineserver -p

echo "=== Windows tests under Wine (display $DISPLAY)"
ctest --test-dir build-windows --output-on-failure -j2 || failed+=(tests)
echo "=== The Windows program end to end under Wine"
MORVANE_WINDOWS_BIN=$root/build-windows/bin build/tests/wine/tst_wine_endtoend || failed+=(end-to-end)
echo "=== The installer under Wine: $installer"
MORVANE_WINDOWS_INSTALLER=$root/$installer build/tests/wine/tst_wine_installer || failed+=(installer)
ended=$(date +%s)

echo "=== Windows part: build $((built - started)) s, under Wine $((ended - built)) s"
[ ${#failed[@]} -eq 0 ] || { echo "=== Windows part failed: ${failed[*]}"; exit 1; }
