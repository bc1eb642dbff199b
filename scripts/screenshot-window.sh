#!/usr/bin/env bash
# Screenshots the real update window under Xvfb, with the administration panel shown, for a
# person to look at. The self-update check is answered by a small local HTTP server that
# announces the updater's own version, so no question box covers the window.
#
#   scripts/screenshot-window.sh [output.png]
#
# NORV_EXE: the built UpdateNorv (default: build/UpdateNorv).
# Output defaults to build/window-admin-xvfb.png.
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

id="$(find_window)"
info="$(xwininfo -display ":$display" -id "$id")"
x="$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")"
y="$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")"
w="$(awk '/Width:/ {print $2}' <<<"$info")"
h="$(awk '/Height:/ {print $2}' <<<"$info")"

mkdir -p "$(dirname "$out")"
import -display ":$display" -window root -crop "${w}x${h}+${x}+${y}" +repage "png:$out"
echo "$out (${w}x${h})"
