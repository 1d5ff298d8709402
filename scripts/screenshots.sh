#!/usr/bin/env bash
# Takes the pictures in docs/screenshots/ from the real program on a virtual
# X display with a window manager (openbox, so the windows have their
# frames) and a system tray (trayer), against a simulated device found by
# Connect. Every window (main window, Settings, Information, About) at three
# settings: the default font (<name>.png), a font one and a half times as
# large (<name>-font-1.5x.png: QT_FONT_DPI=144 with Qt's own scaling off, so
# only the text grows) and everything twice as large (<name>-scale-2x.png,
# QT_SCALE_FACTOR=2). At the default font also the
# Action menu, the tray icon's tooltip, the Settings dialog's port list, and
# two views of the whole desktop for software centres (desktop-*.png, at
# least 620 pixels wide). A second simulated device, on COM199, is held by
# another program, so that the event log shows a refused port with its
# reason, a long line. Records the sources the pictures were taken from in
# SOURCES.sha256 (scripts/screenshot-sources.sh), which the package check
# compares with the tree. Needs no desktop; installs what it uses where
# missing.
# Usage: scripts/screenshots.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/docs/screenshots}

bash scripts/deps.sh xvfb xauth xdotool imagemagick trayer openbox x11-xserver-utils x11-utils
build=${BUILD_DIR:-$root/build}
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target morvane morvane-devsim >/dev/null
mkdir -p "$out"

work=$(mktemp -d)
pids=()
stop_all() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# Settings, runtime folder and display of our own: a Morvane the user runs
# is not touched. The browser the program opens after the scan: none.
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime BROWSER=true
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM QT_FONT_DPI QT_SCALE_FACTOR

wait_for() {   # seconds command...: until the command succeeds
    local tries=$(($1 * 10))
    shift
    for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}
visible() {   # title: the first visible window with exactly that title
    xdotool search --sync --onlyvisible --name "^$1\$" | head -n1
}
frame_of() {   # window: the window manager's frame around it
    local w=$1 parent
    while parent=$(xwininfo -children -id "$w" | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p') &&
        [ -n "$parent" ] && [ "$(printf '%d' "$parent")" != "$(printf '%d' "$rootwin")" ]; do
        w=$parent
    done
    echo "$w"
}
# The screen around the program's windows (its visible windows larger than
# the tray icon: frames, menus, lists), with a margin, at least 640 wide.
snap_program() {   # file
    local left=100000 top=100000 right=0 bottom=0 id frame
    for id in $(xdotool search --onlyvisible --class morvane); do
        frame=$(frame_of "$id")
        eval "$(xwininfo -id "$frame" | awk -F: '/Absolute upper-left X/ {print "x=" $2+0}
            /Absolute upper-left Y/ {print "y=" $2+0} /Width/ {print "w=" $2+0} /Height/ {print "h=" $2+0}')"
        [ "$w" -gt 60 ] && [ "$h" -gt 60 ] || continue
        [ "$x" -lt "$left" ] && left=$x
        [ "$y" -lt "$top" ] && top=$y
        [ $((x + w)) -gt "$right" ] && right=$((x + w))
        [ $((y + h)) -gt "$bottom" ] && bottom=$((y + h))
    done
    left=$((left > 16 ? left - 16 : 0)); top=$((top > 16 ? top - 16 : 0))
    right=$((right + 16)); bottom=$((bottom + 16))
    [ $((right - left)) -ge 640 ] || right=$((left + 640))
    import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$out/$1"
    echo "$out/$1"
}
snap_window() {   # window file: the window with its frame
    sleep 0.8
    import -window "$(frame_of "$1")" "$out/$2"
    echo "$out/$2"
}
close_window() {   # window: as its close button does (openbox: Alt+F4)
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
    xdotool key alt+F4
    sleep 0.5
}
click() {   # window x y (window-relative)
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.3
}
# The centres of the menu bar's entries, left to right, found in a picture
# of the window: columns of dark (text) pixels in the bar's text rows,
# grouped where they lie close together.
menu_entries() {   # window top bottom
    import -window "$1" "$work/bar.png"
    local width
    width=$(identify -format '%w' "$work/bar.png")
    convert "$work/bar.png" -crop "${width}x$(($3 - $2))+0+$2" +repage -colorspace gray -negate \
        -scale "${width}x1!" -threshold 8% txt:- |
        awk -F'[,: ]+' -v gap="$4" 'NR > 1 {
                x = $1; dark = ($0 ~ /white|#FFFFFF/);
                if (dark) { if (start < 0 || x - last > gap) { if (start >= 0) print int((start + last) / 2); start = x } last = x }
            }
            BEGIN { start = -1 } END { if (start >= 0) print int((start + last) / 2) }'
}

# One X session: server, window manager, tray, device, program; $1 names
# the setting, the rest of the arguments are its environment.
start_session() {   # width height env...
    local width=$1 height=$2
    shift 2
    display=99
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
    Xvfb ":$display" -screen 0 "${width}x${height}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$display"
    wait_for 10 xdotool getdisplaygeometry
    rootwin=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    pids+=($!)
    wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
    xsetroot -solid "$background"
    # The tray at the bottom right.
    trayer --edge bottom --align right --widthtype request --height "$tray_height" --expand false \
        --SetDockType true --transparent false --tint 0xdddddd >"$work/trayer.log" 2>&1 &
    pids+=($!)
    tray=$(xdotool search --sync --name '^panel$' | head -n1)

    rm -rf "$XDG_CONFIG_HOME" "$work"/devsim*.out
    mkdir -p "$XDG_CONFIG_HOME/Nuvreth"
    # The device, on the first free name of COM200..COM255.
    "$build/tools/devsim/morvane-devsim" --delay 20 >"$work/devsim.out" 2>"$work/devsim.err" &
    pids+=($!)
    wait_for 10 test -s "$work/devsim.out"
    read -r com pty <"$work/devsim.out"
    # Another device, held open by another program (sleep stands in for a
    # terminal program): the scan finds it in use and says by whom.
    "$build/tools/devsim/morvane-devsim" --com COM199 >"$work/devsim2.out" 2>"$work/devsim2.err" &
    pids+=($!)
    wait_for 10 test -s "$work/devsim2.out"
    read -r _ held <"$work/devsim2.out"
    sleep 100000 <>"$held" &
    pids+=($!)
    # A free TCP port, from 24111 up.
    port=24111
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    printf '[TCP]\nPort=%s\nListen=local\n' "$port" >"$XDG_CONFIG_HOME/Nuvreth/morvane.conf"

    env "$@" "$build/morvane" 2>"$work/morvane.log" &
    pids+=($!)
    main=$(visible Morvane)
    sleep 1
}

# Connect (the big button below the menu bar), until the device is found
# and the status has turned green.
connect() {   # scale
    eval "$(xdotool getwindowgeometry --shell "$main")"
    click "$main" $((WIDTH / 2)) $((62 * $1))
    wait_for 30 grep -q "Found Device" "$work/morvane.log" ||
        { echo "the scan found no device" >&2; cat "$work/morvane.log" >&2; exit 1; }
    sleep 1.5
}

# The menu bar's entries Action, Settings, Information, About.
find_menu() {   # scale
    local s=$1
    mapfile -t entries < <(menu_entries "$main" $((4 * s)) $((18 * s)) $((7 * s)))
    [ ${#entries[@]} -eq 4 ] || { echo "menu bar: found ${#entries[@]} entries, not 4" >&2; exit 1; }
}
open_window() {   # entry-index title: its window
    xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
    sleep 0.3
    click "$main" "${entries[$1]}" $((11 * scale))
    visible "$2"
}

# The four windows at one setting; suffix names the setting in the files.
shoot_windows() {   # suffix
    local suffix=$1 id
    snap_window "$main" "main-window$suffix.png"
    for pair in "1 Settings settings" "2 Information information" "3 About about"; do
        set -- $pair
        id=$(open_window "$1" "$2")
        snap_window "$id" "$3$suffix.png"
        close_window "$id"
    done
}

tray_height=32
background='#4d6278'
for setting in default font scale; do
    case $setting in
        default) scale=1; suffix=; start_session 1024 640 ;;
        font) scale=1; suffix=-font-1.5x; start_session 1280 800 QT_ENABLE_HIGHDPI_SCALING=0 QT_FONT_DPI=144 ;;
        scale) scale=2; suffix=-scale-2x; start_session 1920 1200 QT_SCALE_FACTOR=2 ;;
    esac
    echo "== $setting: device on $com ($pty)"
    find_menu "$scale"
    connect "$scale"
    shoot_windows "$suffix"

    if [ "$setting" = default ]; then
        # The Action menu with the autostart check box, with the window it
        # opens from.
        eval "$(xdotool getwindowgeometry --shell "$(frame_of "$main")")"
        click "$main" "${entries[0]}" 11
        sleep 0.8
        import -window root -crop "$((WIDTH + 40))x260+$X+$Y" +repage "$out/action-menu.png"
        echo "$out/action-menu.png"
        xdotool key Escape
        sleep 0.5

        # The Settings dialog with its port list open (the list has the
        # focus first; Space opens it). A pin whose adapter is away shows as
        # such next to the simulated device.
        mkdir -p "$XDG_CONFIG_HOME/Nuvreth/ports"
        ln -sfn /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 \
            "$XDG_CONFIG_HOME/Nuvreth/ports/COM201"
        dialog=$(open_window 1 Settings)
        sleep 0.8
        xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
        xdotool key space
        sleep 1
        snap_program settings-ports.png
        xdotool key Escape
        sleep 0.3
        close_window "$dialog"

        # The desktop for software centres: the main window and its event
        # log side by side, the tray icon's tooltip at the bottom right.
        xdotool windowmove "$main" 40 50
        info=$(open_window 2 Information)
        xdotool windowmove "$info" 420 50
        sleep 0.8
        eval "$(xdotool getwindowgeometry --shell "$tray")"
        xdotool mousemove $((X + WIDTH / 2 - 1)) $((Y + HEIGHT / 2 - 1))
        sleep 0.3
        xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
        sleep 2.5
        import -window root "$out/desktop-overview.png"
        echo "$out/desktop-overview.png"
        eval "$(xdotool getdisplaygeometry --shell)"
        import -window root -crop "420x100+$((WIDTH - 420))+$((HEIGHT - 100))" +repage "$out/tray-tooltip.png"
        echo "$out/tray-tooltip.png"
        xdotool mousemove 10 10
        close_window "$info"

        # The settings beside the main window, with the About box.
        dialog=$(open_window 1 Settings)
        xdotool windowmove "$dialog" 420 50
        about=$(open_window 3 About)
        xdotool windowmove "$about" 420 320
        xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
        sleep 1
        snap_program desktop-settings.png
    fi
    stop_all
done
# No time stamps or profiles in the files: the same pictures give the same bytes.
mogrify -strip -define png:exclude-chunks=date,time "$out"/*.png
bash "$root/scripts/screenshot-sources.sh" >"$out/SOURCES.sha256"
