#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks it:
# lintian (any error fails), the file name, the files it holds (and nothing
# else), Depends from the shared libraries, the hardening of the program,
# the copyright file and the changelog, the icons, the desktop entry
# (desktop-file-validate), the AppStream metadata (appstreamcli validate
# --pedantic, offline) and its screenshots (taken from the window code as it
# is now, see scripts/screenshot-sources.sh), the manual page (man's own
# warnings; every option of --help described), the systemd user unit, and
# the packaged program's --version.
# Usage: scripts/check-package.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}

fail() { echo "package check: $*" >&2; exit 1; }

version=$(sed -n 's/^project(Morvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb="morvane_${version}_${arch}.deb"

# What the package holds, and only that (installing builds nothing itself).
cmake --build "$build" -j"$(nproc)" --target morvane_installed
rm -f "$build/$deb"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack -G DEB failed"; }
[ -f "$build/$deb" ] || fail "no $deb in $build"
echo "Built $build/$deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Exactly these files (folders aside).
dpkg-deb --contents "$build/$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
cat >"$work/expected" <<LIST
./usr/bin/morvane
./usr/lib/systemd/user/morvane.service
./usr/share/applications/morvane.desktop
./usr/share/doc/morvane/changelog.gz
./usr/share/doc/morvane/copyright
./usr/share/icons/hicolor/128x128/apps/morvane.png
./usr/share/icons/hicolor/256x256/apps/morvane.png
./usr/share/icons/hicolor/48x48/apps/morvane.png
./usr/share/icons/hicolor/64x64/apps/morvane.png
./usr/share/icons/hicolor/scalable/apps/morvane.svg
./usr/share/man/man1/morvane.1.gz
./usr/share/metainfo/example.nuvreth.morvane.metainfo.xml
LIST
diff -u "$work/expected" "$work/files" || fail "the package holds other files than expected"

# Depends: computed from the program's libraries, plus the platform plugins.
depends=$(dpkg-deb --field "$build/$deb" Depends)
echo "Depends: $depends"
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 \
               libqt6serialport6 libxcb1 qt6-qpa-plugins; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package"
done
[ "$(dpkg-deb --field "$build/$deb" Package)" = morvane ] || fail "package name"
[ "$(dpkg-deb --field "$build/$deb" Version)" = "$version" ] || fail "package version"

# Debian's own package checker: errors fail, everything else is shown.
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --fail-on error --display-info "$build/$deb" 2>&1) && lintian_ok=1 || lintian_ok=0
    [ -z "$lintian_out" ] || echo "$lintian_out"
    [ "$lintian_ok" = 1 ] || fail "lintian reports errors"
    echo "lintian: no errors"
else
    fail "lintian is not installed (scripts/test.sh installs it)"
fi

# The description: a summary line, then the long text (wrapped paragraphs
# that start with one blank, not the summary again).
description=$(dpkg-deb --field "$build/$deb" Description)
summary=$(head -n1 <<<"$description")
[ "$(grep -cxF " $summary" <<<"$description")" = 0 ] || fail "the summary is repeated in the description"
! grep -q '^  ' <<<"$description" || fail "the description has fixed-format (double-blank) lines"

dpkg-deb --extract "$build/$deb" "$work/root"
r=$work/root

# Hardened as Debian builds its packages: read-only relocations bound at
# start, a stack protector, and compiled with fortified C library calls
# (lintian's hardening-no-fortify-functions note only says that the program
# makes no call that fortifying changes).
dynamic=$(readelf -d "$r/usr/bin/morvane")
segments=$(readelf -lW "$r/usr/bin/morvane")
symbols=$(readelf -sW --dyn-syms "$r/usr/bin/morvane")
grep -q 'BIND_NOW' <<<"$dynamic" || fail "the program is not linked with -z now"
grep -q 'GNU_RELRO' <<<"$segments" || fail "the program is not linked with -z relro"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "no stack protector"
grep -qs -- '-D_FORTIFY_SOURCE=2' "$build/CMakeFiles/morvane_core.dir/flags.make" "$build/build.ninja" ||
    fail "the program was not compiled with -D_FORTIFY_SOURCE=2"
echo "hardening: relro, bind now, stack protector, fortify"

# The licence and the changelog of this version.
grep -qx 'License: Expat' "$r/usr/share/doc/morvane/copyright" || fail "copyright: no Expat licence"
cmp -s <(sed -n '/^ Permission/,$p' "$r/usr/share/doc/morvane/copyright" | sed 's/^ \.$//; s/^ //') \
    <(sed -n '/^Permission/,$p' LICENSE) || fail "copyright: the licence text differs from LICENSE"
zcat "$r/usr/share/doc/morvane/changelog.gz" | head -n1 | grep -q "^morvane ($version) unstable; " ||
    fail "changelog: the first entry is not version $version for unstable"

# The icons: each PNG of the size of its folder.
for size in 48 64 128 256; do
    file "$r/usr/share/icons/hicolor/${size}x${size}/apps/morvane.png" | grep -q "PNG image data, $size x $size," ||
        fail "icon ${size}x${size}: not a PNG of that size"
done

# The desktop's own checkers: any message fails.
out=$(desktop-file-validate "$r/usr/share/applications/morvane.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "desktop-file-validate: morvane.desktop is valid"
metainfo=$r/usr/share/metainfo/example.nuvreth.morvane.metainfo.xml
appstreamcli validate --pedantic --no-net "$metainfo" || fail "appstreamcli validate failed"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo names no release $version"
# Every screenshot it names is one of ours, at least 620 pixels wide (what
# software centres ask for).
for image in $(sed -n 's|.*<image>.*/\([^/<]*\)</image>.*|\1|p' "$metainfo"); do
    [ -f "docs/screenshots/$image" ] || fail "metainfo screenshot $image is not in docs/screenshots"
    width=$(file "docs/screenshots/$image" | sed -n 's/.*PNG image data, \([0-9]*\) x.*/\1/p')
    [ "${width:-0}" -ge 620 ] || fail "metainfo screenshot $image is ${width:-?} pixels wide, less than 620"
done
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo: no project licence"
# The screenshots (those of the metadata among them) show the windows as
# they are: the sources they were taken from, recorded beside them, are
# this tree's.
[ -f docs/screenshots/SOURCES.sha256 ] || fail "docs/screenshots/SOURCES.sha256 is missing: run scripts/screenshots.sh"
if ! changed=$(diff <(bash scripts/screenshot-sources.sh) docs/screenshots/SOURCES.sha256); then
    fail "the screenshots are older than the window code ($(awk '/^</ {print $3}' <<<"$changed" | xargs)):" \
        "run scripts/screenshots.sh"
fi
echo "screenshots: taken from the window code as it is"
# The developer in the element of AppStream 1.0 (an id and a name).
tr -d '\n' <"$metainfo" | grep -Eq '<developer id="[a-z.]+"> *<name>[^<]+</name> *</developer>' ||
    fail "metainfo: no <developer id=...><name> element"

# The manual page: man reports no problem, and it describes every option
# the program lists in --help, its settings keys, signals and exit codes.
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$r/usr/share/man/man1/morvane.1.gz" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man page warnings: $(cat "$work/man.err")"
help=$("$r/usr/bin/morvane" --help)
for option in $(grep -o -- '--[a-z-]*' <<<"$help") $(grep -o -- ' -[a-z],' <<<"$help" | tr -d ' ,'); do
    grep -q -- "$option" <<<"$man_text" || fail "the manual page does not describe $option"
done
for topic in "SETTINGS KEYS" "FILES" "SIGNALS" "EXIT STATUS" "[TCP] Port" "[TCP] Listen" "[TCP] AllowedHosts" \
             "[TCP] AllowedOrigins" "[TCP] MaxBody" "[RS] COM" "[RS] AutoPin" "SIGTERM" "/run/lock/LCK.." "dialout"; do
    grep -qF -- "$topic" <<<"$man_text" || fail "the manual page lacks \"$topic\""
done
echo "man: morvane.1 reads without warnings and covers every option"

# The user unit: started hidden, restarted on failure, the packaged program.
unit=$r/usr/lib/systemd/user/morvane.service
grep -qx 'ExecStart=/usr/bin/morvane --hidden' "$unit" || fail "unit: ExecStart"
grep -qx 'Restart=on-failure' "$unit" || fail "unit: Restart"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit: WantedBy"
if command -v systemd-analyze >/dev/null; then
    # Checked against the packaged program, by a user manager of its own.
    sed "s|/usr/bin/morvane|$r/usr/bin/morvane|" "$unit" >"$work/morvane.service"
    mkdir -m 700 "$work/run"
    out=$(XDG_RUNTIME_DIR=$work/run MANPATH=$r/usr/share/man systemd-analyze --user verify "$work/morvane.service" 2>&1) ||
        fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    echo "systemd-analyze: morvane.service is valid"
else
    echo "systemd-analyze not installed: the unit's lines were checked, not the unit as systemd reads it"
fi

# The packaged program runs and knows its version.
[ "$("$r/usr/bin/morvane" --version)" = "Morvane $version" ] || fail "packaged morvane --version"
echo "Package $deb: all checks passed"
