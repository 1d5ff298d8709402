#!/usr/bin/env bash
# Builds Qt 6.4.2's qtbase for x86_64 Windows into PREFIX, the way the
# Windows build expects it (scripts/qt-mingw.sh calls this when no ready
# archive is at hand): Debian's own qt6-base source package, cross-compiled
# with Debian's MinGW-w64 (GCC, posix threads), with moc, rcc and uic taken
# from the Linux Qt of the same version (qt6-base-dev-tools). About an hour
# on two cores.
#
# Usage: build-qt-mingw.sh PREFIX
#
# What comes out: Core, Gui, Widgets, Network, Test and Xml, the platform
# plugins windows, offscreen and minimal, the style plugin windowsvista;
# PREFIX/mingw.cmake, a toolchain file that finds this Qt wherever PREFIX
# is moved; PREFIX/mingw-runtime, the compiler's DLLs a program needs beside
# it. Not built: SQL, OpenGL, D-Bus, SSL, print support; accessibility and
# tablet input, whose third-party files Debian's source leaves out. The
# libraries Qt bundles (zlib, PCRE2, libpng, libjpeg, FreeType, HarfBuzz,
# double-conversion) are built in.
set -euo pipefail
prefix=$(realpath -m "${1:?usage: build-qt-mingw.sh PREFIX}")
version=6.4.2
debian_revision=10
sudo=(); [ "$(id -u)" -ne 0 ] && sudo=(sudo)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# apt-get source needs source entries beside the binary ones.
sources=/etc/apt/sources.list.d/morvane-qt-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        "${sudo[@]}" tee "$sources" >/dev/null
fi
"${sudo[@]}" apt-get update -qq
bash "$(dirname "$0")/deps.sh" g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    qt6-base-dev-tools ninja-build xz-utils dpkg-dev

cd "$work"
apt-get source --download-only "qt6-base=$version+dfsg-$debian_revision"
tar -xJf "qt6-base_$version+dfsg.orig.tar.xz"

# The compilers, and where the MinGW headers and libraries are.
cross_settings='set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)'
printf '%s\nset(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)\n' "$cross_settings" > build-toolchain.cmake

cmake -G Ninja -S "qtbase-everywhere-src-$version" -B build \
    -DCMAKE_TOOLCHAIN_FILE="$work/build-toolchain.cmake" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_sql=OFF -DINPUT_opengl=no -DFEATURE_dbus=OFF -DFEATURE_accessibility=OFF \
    -DFEATURE_ssl=OFF -DFEATURE_schannel=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_jpeg=OFF
nice cmake --build build --parallel "$(nproc)"
cmake --install build
rm -rf "$prefix/doc"

mkdir -p "$prefix/mingw-runtime"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
    cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$prefix/mingw-runtime/"
done
cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$prefix/mingw-runtime/"

# The toolchain file a project uses: the settings above, with this Qt
# found relative to the file itself.
cat > "$prefix/mingw.cmake" <<TOOLCHAIN
# Cross-compiling for x86_64 Windows with Debian's MinGW-w64 (posix threads)
# against the Qt beside this file: -DCMAKE_TOOLCHAIN_FILE=<this file>.
$cross_settings
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 \${CMAKE_CURRENT_LIST_DIR})
if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "Host Qt of the same version (moc, rcc, uic)")
endif()
TOOLCHAIN
# Qt's own toolchain file names the one it was built with; point it at ours.
sed -i 's|^set(__qt_initially_configured_toolchain_file ".*")|set(__qt_initially_configured_toolchain_file "${CMAKE_CURRENT_LIST_DIR}/../../../mingw.cmake")|' \
    "$prefix/lib/cmake/Qt6/qt.toolchain.cmake"
echo "Qt $version for MinGW is in $prefix"
