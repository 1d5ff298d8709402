#!/usr/bin/env bash
# Takes the Windows pictures in docs/screenshots/ (windows-*.png): the
# installer's licence and options pages, and the main window, Settings,
# Information and About of the installed program, as Windows draws them,
# under Wine on a virtual X display of its own. The program is installed
# silently from the installer the Windows build made
# (build-windows/Morvane-*-setup.exe, from scripts/windows-test.sh) into a
# Wine prefix of its own, with COM5 leading to a simulated device that
# Connect finds; Wine draws the window frames itself (no window manager).
# The windows are opened from the keyboard, as a user without a mouse
# would: Alt, then the arrow keys along the menu bar, then Return.
# Needs the Linux build's device simulator (build/); installs what it uses
# where missing.
# Usage: scripts/windows-screenshots.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/docs/screenshots}

# fonts-wine: the fonts Windows programs expect (Tahoma, and Marlett for
# the caption buttons).
bash scripts/deps.sh wine wine64 fonts-wine xvfb xdotool imagemagick
installer=$(ls -t build-windows/Morvane-*-setup.exe 2>/dev/null | head -1)
[ -n "$installer" ] || { echo "no installer in build-windows/: run scripts/windows-test.sh first" >&2; exit 1; }
build=${BUILD_DIR:-$root/build}
cmake --build "$build" -j"$(nproc)" --target morvane-devsim >/dev/null
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-winshots.XXXXXX")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d" XDG_CONFIG_HOME=$work/config
pids=()
cleanup() {
    wineserver -k 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$work/display")

wait_for() {   # seconds command...: until the command succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
visible() {   # title: the first visible window with exactly that title
    xdotool search --sync --onlyvisible --name "^$1\$" | head -n1
}
gone() {   # title: no visible window has it
    ! xdotool search --onlyvisible --name "^$1\$"
}
snap() {   # window file
    sleep 1
    import -window "$1" "$out/$2"
    echo "$out/$2"
}
# The menu bar's entry number n (0: Action) of the main window, from the
# keyboard once a click into its event log has given it the focus.
menu_entry() {   # n
    eval "$(xdotool getwindowgeometry --shell "$main")"
    xdotool mousemove --window "$main" $((WIDTH / 2)) $((HEIGHT - 60)) click 1
    sleep 0.3
    xdotool key alt
    sleep 0.3
    for _ in $(seq "$1"); do xdotool key Right; sleep 0.2; done
    xdotool key Return
}

# One Wine server for the whole run: the port registered in the volatile
# part of the registry lasts as long as it does.
wineboot --init >"$work/wineboot.log" 2>&1
wineserver -p || true
# Frames drawn by Wine as Windows draws them, not by an X window manager.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
# Wine's own Tahoma and Marlett where every program of the prefix finds them.
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# The installer's first two pages (the licence, the options), then Cancel
# and Yes to "Are you sure you want to quit?".
wine "$installer" &
setup=$!
pids+=($setup)
page=$(xdotool search --sync --onlyvisible --name "^Morvane Setup" | head -n1)
snap "$page" windows-installer-licence.png
xdotool key Return
snap "$page" windows-installer-options.png
xdotool key Escape
sleep 1
xdotool key Return
wait "$setup" || true
wine "$installer" /S

# The device on COM5 (the simulator's link, which goes away with it), and
# settings that name it and a free TCP port.
"$build/tools/devsim/morvane-devsim" --com COM200 --force --delay 20 >"$work/devsim.out" 2>"$work/devsim.err" &
pids+=($!)
wait_for 10 test -s "$work/devsim.out"
ln -sfn "$XDG_CONFIG_HOME/Nuvreth/ports/COM200" "$WINEPREFIX/dosdevices/com5"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial4' /t REG_SZ /d COM5 /f >/dev/null
port=24111
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
wine reg add 'HKCU\SOFTWARE\Nuvreth\morvane\TCP' /v Port /t REG_SZ /d "$port" /f >/dev/null
wine reg add 'HKCU\SOFTWARE\Nuvreth\morvane\RS' /v COM /t REG_SZ /d 5 /f >/dev/null

folder=$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')\\Programs\\Morvane
(cd "$(winepath -u "$folder")" && exec wine "$folder\\morvane.exe") 2>"$work/morvane.log" &
pids+=($!)
main=$(visible Morvane)
wait_for 60 grep -q "RS: Open COM5" "$work/morvane.log" ||
    { echo "the program did not open COM5" >&2; cat "$work/morvane.log" >&2; exit 1; }
# Connect: the scan finds the device, and the status turns green.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove --window "$main" $((WIDTH / 2)) 90 click 1
wait_for 30 grep -q "Found Device" "$work/morvane.log" ||
    { echo "the scan found no device" >&2; cat "$work/morvane.log" >&2; exit 1; }
sleep 2
snap "$main" windows-main-window.png

for pair in "1 Settings settings" "2 Information information" "3 About about"; do
    set -- $pair
    menu_entry "$1"
    id=$(visible "$2")
    snap "$id" "windows-$3.png"
    # Escape closes the dialogs (it has the focus as it opens); the
    # Information window closes as its close button closes it.
    xdotool key Escape
    if ! wait_for 5 gone "$2"; then
        xdotool mousemove --window "$id" 20 40 click 1
        sleep 0.3
        xdotool key alt+F4
        wait_for 5 gone "$2" || { echo "$2 did not close" >&2; exit 1; }
    fi
done
