#!/usr/bin/env bash
# The custom baud rate code builds where the kernel has no termios2: compiled
# for ppc64el (a Debian release architecture whose kernel headers lack
# TCGETS2 and struct termios2) with that architecture's own kernel and C
# library headers, it must compile cleanly and take its fallback, calling no
# ioctl at all; compiled for amd64 it must take the termios2 path, so the
# check can tell the two apart. clang compiles for both; scripts/test.sh
# installs the ppc64el headers (libc6-dev-ppc64el-cross).
# Usage: tests/check-custom-rate-ports.sh platform/TTtyCustomRate.cpp
# Exit codes: 0 passed, 1 failed, 77 skipped (a tool or the headers missing).
set -euo pipefail
source=${1:?the source file}
ppc_headers=/usr/powerpc64le-linux-gnu/include

skip() { echo "SKIP: $* (scripts/test.sh installs it)"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
command -v clang++ >/dev/null || skip "clang++ is not installed"
[ -f "$ppc_headers/asm/termbits.h" ] || skip "the ppc64el headers ($ppc_headers) are not installed"
command -v nm >/dev/null || skip "nm (binutils) is not installed"
command -v file >/dev/null || skip "file is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The symbols of the object: what it defines and what it calls.
symbols() {   # object
    nm -C "$1"
}

clang++ --target=powerpc64le-linux-gnu -std=c++17 -O2 -Wall -Wextra -Werror -isystem "$ppc_headers" \
    -c "$source" -o "$work/ppc64el.o" || fail "does not compile for ppc64el"
file "$work/ppc64el.o" | grep -q '64-bit PowerPC' || fail "the object is not for ppc64el: $(file "$work/ppc64el.o")"
grep -q ' T setCustomBaudRate(int, int)$' <(symbols "$work/ppc64el.o") ||
    fail "ppc64el: setCustomBaudRate(int, int) is not defined"
! grep -q ' U ioctl$' <(symbols "$work/ppc64el.o") ||
    fail "ppc64el: the termios2 path was compiled, not the fallback"
echo "ppc64el: compiles, takes the fallback (no ioctl)"

if [ "$(uname -m)" = x86_64 ]; then
    clang++ --target=x86_64-linux-gnu -std=c++17 -O2 -Wall -Wextra -Werror -c "$source" -o "$work/amd64.o" ||
        fail "does not compile for amd64"
    grep -q ' U ioctl$' <(symbols "$work/amd64.o") || fail "amd64: the termios2 path was not compiled"
    echo "amd64: compiles, sets the rate through termios2 (ioctl)"
fi
