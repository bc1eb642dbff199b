#!/usr/bin/env bash
# Shows the Win32 window of UpdateNorv.exe under Xvfb and Wine and saves PNGs of it:
#   - with its administration panel (-admin): OUTPUT.png;
#   - during an update from a slow local server (scripts/lib/slow_server.py), the status bar
#     showing the totals and the time left: updatenorv-win-downloading.png beside it;
#   - after that update failed because the server stopped in the middle of it (errors go
#     to stderr, UPDATENORV_NO_GUI_ERRORS=1): updatenorv-win-failed.png beside it.
# A local HTTP server serves a VERSION.XML that announces this updater's own version, so
# the start-up version check passes quietly.
#
#   scripts/screenshot-windows.sh [OUTPUT.png]      (default: build-win64/screenshots/)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
root=${NORV_BUILD_ROOT:-$src}
build=$root/build-win64
out=${1:-$build/screenshots/updatenorv-win-admin.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

[ -f "$build/UpdateNorv.exe" ] || "$src/scripts/build-windows.sh" >/dev/null

# Wine draws its controls and title bar with its own fonts (Tahoma, Marlett for the caption
# buttons); without them the window shows substitutes and the buttons read "0 1 r".
wine_fonts=/usr/share/wine/fonts
if [ ! -f "$wine_fonts/tahoma.ttf" ] || [ ! -f "$wine_fonts/marlett.ttf" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends fonts-wine >/dev/null
  else
    echo "Wine's fonts are missing: install the fonts-wine package (scripts/install-deps.sh)" >&2
    exit 1
  fi
fi

export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
fi
# Wine's fonts in the prefix's font folder, where every Wine finds them.
for font in "$wine_fonts"/*.ttf; do
  [ -e "$WINEPREFIX/drive_c/windows/Fonts/$(basename "$font")" ] ||
    cp "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
done
# Wine draws the title bar itself when no window manager runs.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# That wine's server has no display: the window's must start afresh under Xvfb.
wineserver -w

work=$(mktemp -d)
server_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/server" "$work/program"
printf '<?xml version="1.0"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n\t<CURRENT_VERSION>1.0.0.0</CURRENT_VERSION>\r\n</ROOT>\r\n' \
  >"$work/server/VERSION.XML"
cp "$build/UpdateNorv.exe" "$work/program/"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/server" && exec python3 -m http.server "$port" --bind 127.0.0.1) >"$work/server.log" 2>&1 &
server_pid=$!

downloading=$(dirname "$out")/updatenorv-win-downloading.png
failed=$(dirname "$out")/updatenorv-win-failed.png
export out work port src downloading failed
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -euo pipefail
  cd "$work/program"
  wine UpdateNorv.exe -admin /URL "http://127.0.0.1:$port/" >"$work/app.log" 2>&1 &
  app=$!
  # The window is up once X knows it; the version check has run once the server saw it.
  window=
  for _ in $(seq 600); do
    window=$(xwininfo -root -tree 2>/dev/null | awk "/\"updatenorv.exe\"/ && / [0-9]+x[0-9]+/ {print \$1; exit}")
    [ -n "$window" ] && grep -q "GET /VERSION.XML" "$work/server.log" && break
    kill -0 "$app" 2>/dev/null || { echo "UpdateNorv.exe ended early:" >&2; cat "$work/app.log" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window appeared" >&2; exit 1; }
  sleep 1  # the panel is shown and painted right after the check
  shoot() {  # shoot WINDOW OUTPUT
    import -window root -crop "$(xwininfo -id "$1" | awk "/-geometry/ {print \$2}" | sed "s/[+-][0-9]*[+-][0-9]*$//")+$(xwininfo -id "$1" | awk "/Absolute upper-left X/ {x=\$4} /Absolute upper-left Y/ {y=\$4} END {print x\"+\"y}")" "$2"
    echo "$2"
  }
  shoot "$window" "$out"
  kill "$app"
  wait "$app" 2>/dev/null || true

  # An update from a slow server, then the server stopped in the middle of it.
  mkdir -p "$work/slow" "$work/program2"
  python3 "$src/scripts/lib/slow_server.py" "$work/slow" "$work/slow-port" >"$work/slow.log" 2>&1 &
  slow=$!
  for _ in $(seq 300); do [ -s "$work/slow-port" ] && break; sleep 0.1; done
  printf "[update]\r\nURL=http://127.0.0.1:%s/\r\n[excludes]\r\n1=updconf.ini\r\n2=UpdateNorv.exe\r\n" \
    "$(cat "$work/slow-port")" >"$work/program2/updconf.ini"
  cp "$work/program/UpdateNorv.exe" "$work/program2/"
  cd "$work/program2"
  UPDATENORV_NO_GUI_ERRORS=1 wine UpdateNorv.exe >"$work/app2.log" 2>&1 &
  app=$!
  window=
  for _ in $(seq 600); do
    window=$(xwininfo -root -tree 2>/dev/null | awk "/\"updatenorv.exe\"/ && / [0-9]+x[0-9]+/ {print \$1; exit}")
    [ -n "$window" ] && [ "$(grep -c "GET /VERSION.XML" "$work/slow.log")" -ge 1 ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window appeared" >&2; exit 1; }
  sleep 1
  # "Обновить": 90x45 at the left of the panel above the 23-pixel status bar.
  read -r x y w h < <(xwininfo -id "$window" | awk "/Absolute upper-left X/ {x=\$4} /Absolute upper-left Y/ {y=\$4} /Width:/ {w=\$2} /Height:/ {h=\$2} END {print x, y, w, h}")
  python3 "$src/scripts/lib/xinput.py" "$DISPLAY" click $((x + 45)) $((y + h - 4 - 23 - 24))
  for _ in $(seq 600); do [ "$(grep -c "GET /2.0.0.0/data" "$work/slow.log")" -ge 6 ] && break; sleep 0.1; done
  sleep 4  # the rate and the time left are measured by then
  shoot "$window" "$downloading"
  kill "$slow"
  wait "$slow" 2>/dev/null || true
  sleep 3
  shoot "$window" "$failed"
  kill "$app"
'

