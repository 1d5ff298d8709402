#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks it:
# the file name, the files it holds (and nothing else), Depends from the
# shared libraries, the desktop entry (desktop-file-validate), the AppStream
# metadata (appstreamcli validate --pedantic, offline) and its screenshots,
# the manual page (man's own warnings; every option of --help described),
# the systemd user unit, and the packaged program's --version.
# Usage: scripts/check-package.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}

fail() { echo "package check: $*" >&2; exit 1; }

version=$(sed -n 's/^project(Morvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb="morvane_${version}_${arch}.deb"

cmake --build "$build" -j"$(nproc)" --target morvane morvane_manual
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

dpkg-deb --extract "$build/$deb" "$work/root"
r=$work/root

# The desktop's own checkers: any message fails.
out=$(desktop-file-validate "$r/usr/share/applications/morvane.desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "desktop-file-validate: morvane.desktop is valid"
metainfo=$r/usr/share/metainfo/example.nuvreth.morvane.metainfo.xml
appstreamcli validate --pedantic --no-net "$metainfo" || fail "appstreamcli validate failed"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo names no release $version"
# Every screenshot it names is one of ours.
for image in $(sed -n 's|.*<image>.*/\([^/<]*\)</image>.*|\1|p' "$metainfo"); do
    [ -f "docs/screenshots/$image" ] || fail "metainfo screenshot $image is not in docs/screenshots"
done

# The manual page: man reports no problem, and it describes every option
# the program lists in --help, its settings keys, signals and exit codes.
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$r/usr/share/man/man1/morvane.1.gz" 2>"$work/man.err")
[ ! -s "$work/man.err" ] || fail "man page warnings: $(cat "$work/man.err")"
help=$("$r/usr/bin/morvane" --help)
for option in $(grep -o -- '--[a-z-]*' <<<"$help") $(grep -o -- ' -[a-z],' <<<"$help" | tr -d ' ,'); do
    grep -q -- "$option" <<<"$man_text" || fail "the manual page does not describe $option"
done
for topic in "SETTINGS KEYS" "FILES" "SIGNALS" "EXIT STATUS" "[TCP] Port" "[RS] COM" "SIGTERM"; do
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
