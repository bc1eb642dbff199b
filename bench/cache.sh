#!/usr/bin/env bash
# What the clients cost the origin, straight to nginx and behind a reverse cache (Varnish with
# tests/support/varnish_cache.vcl: 200 and 404 kept for a day, "no-cache" asks passed on):
# requests and bytes (headers included, from nginx's access log) per client for
#
#   install   a fresh installation (the updater and updconf.ini) brought to the release
#   poll      the same installation again, nothing to do
#   update    the next release, with 10 % of the files changed, onto it
#
# over a release of a few hundred files. Behind the cache, N clients run one after another,
# each in its own folder, so the first pays for the cache's copies and the rest take them;
# straight to nginx every client costs the same, and 3 of them are run.
#
#   bash bench/cache.sh                 N = 20 (about a minute)
#   CACHE_FULL=1 bash bench/cache.sh    N = 200 (about ten minutes)
#   CACHE_CLIENTS=N, CACHE_FILES=N (default 300), NORV_EXE (default build/UpdateNorv),
#   BENCH_DIR (data folder)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "${CACHE_FULL:-0}" = 1 ]; then clients=${CACHE_CLIENTS:-200}; else clients=${CACHE_CLIENTS:-20}; fi
files=${CACHE_FILES:-300}
direct_clients=3

for tool in nginx varnishd python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
exe=${NORV_EXE:-$repo/build/UpdateNorv}
[ -x "$exe" ] || { echo "no executable at $exe (build first or set NORV_EXE)" >&2; exit 1; }
varnishd=$(command -v varnishd || echo /usr/sbin/varnishd)

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/norv-cache-XXXXXX")
source "$repo/scripts/lib/nginx.sh"
varnish_pid=
cleanup() {
  nginx_stop
  if [ -n "$varnish_pid" ]; then kill "$varnish_pid" 2>/dev/null || true; wait "$varnish_pid" 2>/dev/null || true; fi
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

# The clients run without a display (console view), with their own temporary and state
# folders and no proxy between them and 127.0.0.1.
mkdir -p "$work/tmp" "$work/state"
updater_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u http_proxy -u HTTP_PROXY
             -u all_proxy -u ALL_PROXY "TMPDIR=$work/tmp" "XDG_STATE_HOME=$work/state")

source "$repo/bench/lib.sh"

# --- the origin and the cache in front of it --------------------------------------------------

mkdir -p "$work/RELESE"
nginx_start "$work/RELESE" "$work/nginx" "$work/access.log bytes" || exit 1
origin=$nginx_port

# "-j none": varnishd keeps the user it was started as (as root it would switch to its own
# users, who cannot enter the work folder).
cache_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/varnish"
sed "s/\"ORIGIN_PORT\"/\"$origin\"/" "$repo/tests/support/varnish_cache.vcl" > "$work/varnish/cache.vcl"
"$varnishd" -F -j none -n "$work/varnish/instance" -a "127.0.0.1:$cache_port" \
  -f "$work/varnish/cache.vcl" -s malloc,512m -T none > "$work/varnish/varnishd.log" 2>&1 &
varnish_pid=$!
for _ in $(seq 1 1200); do
  grep -q "Child starts" "$work/varnish/varnishd.log" && break
  kill -0 "$varnish_pid" 2>/dev/null || { cat "$work/varnish/varnishd.log" >&2; exit 1; }
  sleep 0.05
done
grep -q "Child starts" "$work/varnish/varnishd.log" || { echo "varnishd did not start" >&2; exit 1; }

# --- the releases -------------------------------------------------------------------------------

# release VERSION: -mkrel of the publisher's folder as VERSION (no version in the main
# application: a version file beside it names the release).
mkdir -p "$work/publisher"
cp "$exe" "$work/publisher/UpdateNorv"
cp "$repo/tests/fixtures/pe/no-version.exe" "$work/publisher/Tamrik.exe"
printf '[update]\r\nMainFile=Tamrik.exe\r\n[excludes]\r\n1=updconf.ini\r\n2=INCLUDE_VERSION.txt\r\n' \
  > "$work/publisher/updconf.ini"
release() {
  echo "$1" > "$work/publisher/Tamrik.exe.version"
  (cd "$work/publisher" && "${updater_env[@]}" ./UpdateNorv -mkrel >/dev/null)
  [ -f "$work/RELESE/$1/UPDATE.XML" ] || { echo "publishing $1 failed" >&2; exit 1; }
}
bytes=$(gen_files "$work/publisher/files" "$files" 1024 16384 1)
release 2.5.0.17
list_bytes=$(stat -c %s "$work/RELESE/2.5.0.17/UPDATE.XML")
echo "UpdateNorv: $exe"
echo "origin nginx on 127.0.0.1:$origin, Varnish on 127.0.0.1:$cache_port, $(nproc) cores"
echo "release: $files files + 3, $(awk -v b="$bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }'), UPDATE.XML $list_bytes bytes"

# --- the clients --------------------------------------------------------------------------------

# client ROUTE I: a folder with the updater and updconf.ini pointing at ROUTE's address.
client() {
  local dir=$work/clients/$1-$2 port=$origin
  [ "$1" = cached ] && port=$cache_port
  mkdir -p "$dir"
  cp "$exe" "$dir/UpdateNorv"
  printf '[update]\r\nURL=http://127.0.0.1:%s/\r\n[excludes]\r\n1=updconf.ini\r\n' "$port" > "$dir/updconf.ini"
}

# run_all ROUTE COUNT JOB: -update in each client of ROUTE; prints one line with the origin's
# requests and bytes per client, from the access log lines the runs added.
run_all() {
  local route=$1 count=$2 job=$3 before after i
  before=$(wc -l < "$work/access.log")
  for i in $(seq 1 "$count"); do
    (cd "$work/clients/$route-$i" && "${updater_env[@]}" ./UpdateNorv -update >/dev/null 2>&1) ||
      { echo "$route client $i: -update failed ($job)" >&2; exit 1; }
  done
  after=$(wc -l < "$work/access.log")
  sed -n "$((before + 1)),${after}p" "$work/access.log" |
    awk -v n="$count" -v route="$route" -v job="$job" '
      { requests++; bytes += $NF }
      END { printf "  %-8s %-7s %5d clients  %8.2f requests  %12.0f bytes per client  (%d requests, %.1f MiB in all)\n",
                   job, route, n, requests / n, bytes / n, requests, bytes / 1048576 }'
}

echo
echo "origin cost per client:"
for route in direct cached; do
  count=$direct_clients
  [ $route = cached ] && count=$clients
  for i in $(seq 1 "$count"); do client "$route" "$i"; done
done
# Every client installs 2.5.0.17, then polls; then 2.5.0.18 comes out and every client takes it.
for route in direct cached; do
  count=$direct_clients; [ $route = cached ] && count=$clients
  run_all "$route" "$count" install
done
for route in direct cached; do
  count=$direct_clients; [ $route = cached ] && count=$clients
  run_all "$route" "$count" poll
done
# 10 % of the files change (each one's first bytes), and the next release is published.
find "$work/publisher/files" -type f | sort | awk 'NR % 10 == 1' | while read -r f; do
  printf 'changed in 2.5.0.18' | dd of="$f" conv=notrunc status=none
done
release 2.5.0.18
for route in direct cached; do
  count=$direct_clients; [ $route = cached ] && count=$clients
  run_all "$route" "$count" update
done
for route in direct cached; do
  diff -rq -x UPDATE.XML -x updconf.ini "$work/RELESE/2.5.0.18" "$work/clients/$route-1" >/dev/null ||
    { echo "$route client 1 does not hold 2.5.0.18" >&2; exit 1; }
done
