#!/usr/bin/env bash
# Takes the pictures in docs/screenshots/ from the real program on a virtual
# X display: the main window after Connect found a simulated device (green
# status), the Settings dialog (also with its port list open), the Information
# window with its log, the About box, the Action menu and the tray icon's
# tooltip (in trayer, a small tray host). Needs no desktop; installs Xvfb,
# xdotool, ImageMagick and trayer where missing.
# Usage: scripts/screenshots.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/docs/screenshots}

bash scripts/deps.sh xvfb xauth xdotool imagemagick trayer
build=${BUILD_DIR:-$root/build}
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target morvane morvane-devsim >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A settings folder, runtime folder and display of our own: a Morvane the
# user runs is not touched.
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Where the program opens the browser after the scan: nowhere.
export BROWSER=true
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export QT_QPA_PLATFORM=xcb

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 100); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && break
    sleep 0.1
done

# A system tray at the bottom right, for the tray icon.
trayer --edge bottom --align right --widthtype request --height 32 --expand false \
    --SetDockType true --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
pids+=($!)
tray=$(xdotool search --sync --name '^panel$' | head -n1)

# The device, on the first free name of COM200..COM255.
"$build/tools/devsim/morvane-devsim" --delay 20 >"$work/devsim.out" 2>"$work/devsim.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/devsim.out" ] && break; sleep 0.1; done
read -r com pty <"$work/devsim.out"
echo "Simulated device on $com ($pty)"

# A free TCP port, from 24111 up.
port=24111
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
mkdir -p "$XDG_CONFIG_HOME/Nuvreth"
printf '[TCP]\nPort=%s\n' "$port" >"$XDG_CONFIG_HOME/Nuvreth/morvane.conf"

"$build/morvane" 2>"$work/morvane.log" &
pids+=($!)
main=$(xdotool search --sync --onlyvisible --name '^Morvane$' | head -n1)
sleep 1

# Window-relative clicks. The window has no frame here (no window manager).
click() {   # window x y
    xdotool mousemove --window "$1" "$2" "$3" click 1
}
eval "$(xdotool getwindowgeometry --shell "$main")"
width=$WIDTH

# Connect: the middle of the big button below the menu bar.
click "$main" $((width / 2)) 70
echo "Scanning the ports ..."
for _ in $(seq 300); do
    grep -q "Found Device" "$work/morvane.log" && break
    sleep 0.1
done
grep -q "Found Device" "$work/morvane.log" || { echo "the scan found no device" >&2; cat "$work/morvane.log" >&2; exit 1; }
sleep 1.5   # the next status refresh and the check after the scan
mkdir -p "$out"
import -window "$main" "$out/main-window.png"

# The menu bar entries, found by their captions' place in a row of text:
# Action, Settings, Information, About.
menu_x() {   # caption
    case $1 in
        Settings) echo 70 ;;
        Information) echo 140 ;;
        About) echo 210 ;;
    esac
}
snap() {   # caption title file
    xdotool windowraise "$main"
    sleep 0.3
    click "$main" "$(menu_x "$1")" 10
    local id
    id=$(xdotool search --sync --onlyvisible --name "^$2\$" | head -n1)
    sleep 1
    import -window "$id" "$out/$3"
    # Out of the way of the next click (there is no window manager to
    # stack the windows).
    xdotool windowunmap "$id"
    sleep 0.3
    echo "$out/$3"
}
# The Action menu with the autostart check box, cut from the screen with
# the window it opens from.
eval "$(xdotool getwindowgeometry --shell "$main")"
click "$main" 20 10
sleep 1
import -window root -crop "${WIDTH}x240+$X+$Y" +repage "$out/action-menu.png"
xdotool key Escape
sleep 0.5
echo "$out/action-menu.png"

# The tray icon's tooltip: the pointer rests on the icon (the only one in
# the tray) until the tooltip shows.
eval "$(xdotool getwindowgeometry --shell "$tray")"
xdotool mousemove $((X + WIDTH / 2 - 1)) $((Y + HEIGHT / 2 - 1))
sleep 0.3
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
sleep 2.5
eval "$(xdotool getdisplaygeometry --shell)"
import -window root -crop "250x75+$((WIDTH - 250))+$((HEIGHT - 75))" +repage "$out/tray-tooltip.png"
xdotool mousemove 10 10
echo "$out/tray-tooltip.png"

# The Settings dialog with its port list open. A pin whose adapter is away
# shows as such next to the simulated device.
mkdir -p "$XDG_CONFIG_HOME/Nuvreth/ports"
ln -sfn /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 \
    "$XDG_CONFIG_HOME/Nuvreth/ports/COM201"
xdotool windowraise "$main"
sleep 0.3
click "$main" "$(menu_x Settings)" 10
dialog=$(xdotool search --sync --onlyvisible --name '^Settings$' | head -n1)
sleep 1
eval "$(xdotool getwindowgeometry --shell "$dialog")"
click "$dialog" 128 20   # the COM Port list
sleep 1
# The list opens over and beyond the dialog: take the screen around both and
# cut away the empty (black) screen.
import -window root -crop "$((WIDTH + 160))x$((HEIGHT + 320))+$X+$((Y > 160 ? Y - 160 : 0))" +repage \
    -trim +repage "$out/settings-ports.png"
xdotool key Escape
sleep 0.3
echo "$out/settings-ports.png"
snap Settings Settings settings.png
snap Information Information information.png
snap About About about.png
echo "$out/main-window.png"
