#!/usr/bin/env bash
# Screenshots a terminal of 80 columns while UpdateNorv -update (no display: the console
# view) downloads from a slow local server: the log above, one status line below it with the
# totals and the time left. The capture must hold that status line once: a line that wrapped
# would leave a stale copy at every redraw.
#
#   scripts/screenshot-terminal.sh [output.png]     (default: build/terminal-80.png)
#
# NORV_EXE: the built UpdateNorv (default: build/UpdateNorv). Needs tmux and ImageMagick.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/terminal-80.png}"
exe="${NORV_EXE:-$root/build/UpdateNorv}"
[ -x "$exe" ] || { echo "no executable: $exe (set NORV_EXE)" >&2; exit 1; }
for tool in tmux convert python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/norv-term-XXXXXX")"
session="norv-shot-$$"
server=
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  local tries=$(($1 * 10)); shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

mkdir -p "$work/server" "$work/program"
python3 "$root/scripts/lib/slow_server.py" "$work/server" "$work/port" >"$work/server.log" 2>&1 &
server=$!
wait_for 30 test -s "$work/port" || { cat "$work/server.log" >&2; exit 1; }
printf '[update]\r\nURL=http://127.0.0.1:%s/\r\n[excludes]\r\n1=updconf.ini\r\n2=UpdateNorv\r\n' \
  "$(cat "$work/port")" >"$work/program/updconf.ini"
cp "$exe" "$work/program/UpdateNorv"

tmux new-session -d -s "$session" -x 80 -y 24 \
  "cd '$work/program' && env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 ./UpdateNorv -update; sleep 600"
downloads_started() { [ "$(grep -c 'GET /2.0.0.0/' "$work/server.log")" -ge 8 ]; }
wait_for 60 downloads_started || { tmux capture-pane -p -t "$session" >&2; exit 1; }
sleep 5  # the rate and the time left are measured by then

text="$work/terminal.txt"
tmux capture-pane -p -t "$session" >"$text"
copies="$(grep -c '^Файл [0-9]* из ' "$text" || true)"
if [ "$copies" != 1 ]; then
  cat "$text" >&2
  echo "the status line shows $copies times (one expected)" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
cp "$text" "${out%.png}.txt"
# 80 columns of a monospaced font that has Cyrillic, "·" and "…". The text goes in as an
# argument (the usual security policy refuses "label:@file"), its "%" and "\" escaped.
convert -background '#1e1e1e' -fill '#d4d4d4' -font DejaVu-Sans-Mono -pointsize 14 \
  -border 8 -bordercolor '#1e1e1e' "label:$(sed -e 's/%/%%/g' -e 's/\\/\\\\/g' "$text")" "$out"
echo "$out"
