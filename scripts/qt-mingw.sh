#!/usr/bin/env bash
# Makes Qt 6.4.2 for x86_64 Windows (MinGW-w64) ready for the Windows build
# and prints the folder that holds its toolchain file (mingw.cmake).
#
# Where it comes from, first found wins:
#   1. $MORVANE_QT_MINGW_ARCHIVE: the archive qt-6.4.2-mingw.tar.xz (or the
#      folder that holds it);
#   2. ../shared/windows/qt-6.4.2-mingw.tar.xz beside the checkout;
#   3. built here from Debian's qt6-base source (scripts/build-qt-mingw.sh,
#      about an hour on two cores).
# An archive must have its checksum file beside it
# (qt-6.4.2-mingw.tar.xz.sha256, as sha256sum writes it) and must match it,
# and the Qt inside must be 6.4.2, the version of the host tools
# (qt6-base-dev-tools) that the cross build takes moc, rcc and uic from.
#
# Unpacked (or built) once into the cache folder
# ${MORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane}; an archive
# with another checksum is unpacked afresh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=6.4.2
name=qt-$version-mingw
cache=${MORVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/morvane}
target=$cache/$name

say() { echo "qt-mingw: $*" >&2; }
fail() { say "$*"; exit 1; }

# The version a Qt tree says it is, from its CMake package files.
tree_version() {
    sed -n 's/^#define QT_VERSION_STR "\(.*\)"$/\1/p' "$1/include/QtCore/qconfig.h" 2>/dev/null
}

host=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
[[ $host == "$version"+* ]] ||
    fail "the host tools (qt6-base-dev-tools) are ${host:-missing}, not $version: moc and uic must match the Qt they build for"

archive=
if [ -n "${MORVANE_QT_MINGW_ARCHIVE:-}" ]; then
    archive=$MORVANE_QT_MINGW_ARCHIVE
    [ -d "$archive" ] && archive=$archive/$name.tar.xz
    [ -f "$archive" ] || fail "MORVANE_QT_MINGW_ARCHIVE names $archive, which is not there"
elif [ -f "$root/../shared/windows/$name.tar.xz" ]; then
    archive=$root/../shared/windows/$name.tar.xz
fi

if [ -n "$archive" ]; then
    [ -f "$archive.sha256" ] || fail "$archive has no checksum file $archive.sha256 beside it"
    want=$(awk '{print $1; exit}' "$archive.sha256")
    stamp=$target/.archive-sha256
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ "$(tree_version "$target")" = "$version" ]; then
        echo "$target"
        exit 0
    fi
    say "checking $archive"
    have=$(sha256sum "$archive" | awk '{print $1}')
    [ "$have" = "$want" ] || fail "$archive does not match its checksum ($have, expected $want)"
    say "unpacking into $target"
    mkdir -p "$cache"
    rm -rf "$target" "$target.unpacking"
    mkdir "$target.unpacking"
    tar -C "$target.unpacking" -xJf "$archive"
    [ -d "$target.unpacking/$name" ] || fail "$archive does not hold the folder $name"
    got=$(tree_version "$target.unpacking/$name")
    [ "$got" = "$version" ] || fail "$archive holds Qt ${got:-of no known version}, not $version"
    mv "$target.unpacking/$name" "$target"
    rmdir "$target.unpacking"
    echo "$want" > "$stamp"
    echo "$target"
    exit 0
fi

# No archive: build it, unless an earlier run did.
if [ -f "$target/.built-here" ] && [ "$(tree_version "$target")" = "$version" ]; then
    echo "$target"
    exit 0
fi
say "no $name.tar.xz found (MORVANE_QT_MINGW_ARCHIVE, ../shared/windows/): building Qt $version for MinGW, about an hour"
mkdir -p "$cache"
rm -rf "$target"
bash "$root/scripts/build-qt-mingw.sh" "$target" >&2
[ "$(tree_version "$target")" = "$version" ] || fail "the Qt built in $target is not $version"
touch "$target/.built-here"
echo "$target"
