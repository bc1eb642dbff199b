#!/usr/bin/env bash
# Screenshots the real update window under Xvfb, for a person to look at:
#   - with the administration panel shown (the given output, build/window-admin-xvfb.png);
#   - during an update from a slow local server (window-downloading.png beside it): the
#     status bar shows the files, the bytes, the rate and the time left;
#   - after that update failed because the server stopped in the middle of it
#     (window-failed.png beside it): the error box is answered, the status bar keeps the
#     closing line.
# The self-update check is answered with the updater's own version, so no question box
# covers the window. Clicks and keys go through XTEST (scripts/lib/xinput.py).
#
#   scripts/screenshot-window.sh [output.png]
#
# NORV_EXE: the built UpdateNorv (default: build/UpdateNorv).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/window-admin-xvfb.png}"
exe="${NORV_EXE:-$root/build/UpdateNorv}"
[ -x "$exe" ] || { echo "no executable: $exe (set NORV_EXE)" >&2; exit 1; }
for tool in Xvfb xwininfo import python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/norv-shot-XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Polls `condition` (a command) every 0.1 s for up to `seconds`.
wait_for() {
  local seconds="$1"; shift
  local tries=$((seconds * 10))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# A free display number: no socket and no lock file.
display=97
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 20 xwininfo -display ":$display" -root || { cat "$work/xvfb.log" >&2; exit 1; }

# The server folder: only the version descriptor is asked for.
mkdir -p "$work/server" "$work/program"
printf '<ROOT><UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION><CURRENT_VERSION>1.0.0.0</CURRENT_VERSION></ROOT>' \
  >"$work/server/VERSION.XML"
# Port 0: the server takes a free port itself and tells which one.
python3 - "$work/server" "$work/port" >"$work/http.log" 2>&1 <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
PY
pids+=($!)
wait_for 20 test -s "$work/port" || { cat "$work/http.log" >&2; exit 1; }
port="$(cat "$work/port")"

cp "$exe" "$work/program/UpdateNorv"
(
  cd "$work/program"
  unset WAYLAND_DISPLAY
  exec env DISPLAY=":$display" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 \
    ./UpdateNorv -admin /URL "http://127.0.0.1:$port/"
) >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)

# The update window: its title, or failing that its class with the window's width.
find_window() {
  LC_ALL=C.UTF-8 xwininfo -display ":$display" -root -tree |
    grep -E '"Обновление"|\("UpdateNorv"' | grep -E ' 9[0-9]{2}x[0-9]+\+' | head -n 1 | awk '{print $1}'
}
window_found() { [ -n "$(find_window)" ]; }
if ! wait_for 30 window_found; then
  echo "the window did not appear" >&2
  cat "$work/app.out" "$work/app.err" >&2
  exit 1
fi
# The start-up steps run once the window is exposed; give them and the repaint a moment.
sleep 1
kill -0 "$app" 2>/dev/null || { echo "UpdateNorv ended early" >&2; cat "$work/app.err" >&2; exit 1; }

# Sets x, y, w, h to the geometry of window `id`.
geometry() {
  local info
  info="$(xwininfo -display ":$display" -id "$1")"
  x="$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")"
  y="$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")"
  w="$(awk '/Width:/ {print $2}' <<<"$info")"
  h="$(awk '/Height:/ {print $2}' <<<"$info")"
}
shoot() {  # shoot ID OUTPUT
  geometry "$1"
  mkdir -p "$(dirname "$2")"
  import -display ":$display" -window root -crop "${w}x${h}+${x}+${y}" +repage "png:$2"
  echo "$2 (${w}x${h})"
}

shoot "$(find_window)" "$out"
kill "$app"
wait "$app" 2>/dev/null || true

# An update from a slow server: 24 files, some with long Cyrillic names, at 256 KiB/s each.
downloading="$(dirname "$out")/window-downloading.png"
failed="$(dirname "$out")/window-failed.png"
mkdir -p "$work/slow" "$work/program2"
python3 "$root/scripts/lib/slow_server.py" "$work/slow" "$work/slow-port" >"$work/slow.log" 2>&1 &
slow=$!
pids+=($slow)
wait_for 30 test -s "$work/slow-port" || { cat "$work/slow.log" >&2; exit 1; }
printf '[update]\r\nURL=http://127.0.0.1:%s/\r\n[excludes]\r\n1=updconf.ini\r\n2=UpdateNorv\r\n' \
  "$(cat "$work/slow-port")" >"$work/program2/updconf.ini"
cp "$exe" "$work/program2/UpdateNorv"
(
  cd "$work/program2"
  unset WAYLAND_DISPLAY
  exec env DISPLAY=":$display" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 ./UpdateNorv
) >"$work/app2.out" 2>"$work/app2.err" &
app=$!
pids+=($app)
wait_for 30 window_found || { echo "the window did not appear" >&2; cat "$work/app2.err" >&2; exit 1; }
sleep 1
id="$(find_window)"
geometry "$id"
# "Обновить": 90x45 at the left of the panel above the 23-pixel status bar.
python3 "$root/scripts/lib/xinput.py" ":$display" click $((x + 45)) $((y + h - 23 - 24))
downloads_started() { [ "$(grep -c 'GET /2.0.0.0/data' "$work/slow.log")" -ge 6 ]; }
wait_for 60 downloads_started || { echo "no download started" >&2; cat "$work/app2.err" "$work/slow.log" >&2; exit 1; }
sleep 4  # a few seconds of transfer: the rate and the time left are measured by then
shoot "$id" "$downloading"

# The server stops in the middle: one error box, then the closing line.
kill "$slow"
wait "$slow" 2>/dev/null || true
error_box() {
  LC_ALL=C.UTF-8 xwininfo -display ":$display" -root -tree | grep -E '"Ошибка"' | head -n 1 | awk '{print $1}'
}
box_found() { [ -n "$(error_box)" ]; }
if wait_for 30 box_found; then
  geometry "$(error_box)"
  python3 "$root/scripts/lib/xinput.py" ":$display" key $((x + w / 2)) $((y + h / 2)) Return
fi
sleep 2
shoot "$id" "$failed"
