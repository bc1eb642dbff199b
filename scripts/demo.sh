#!/usr/bin/env bash
# A tour of UpdateNorv on this machine: builds it, publishes a sample release with it,
# serves the release with nginx on 127.0.0.1, updates a stale sample installation from it
# with the updater's log on the terminal, shows the window (a screenshot under Xvfb), and
# lets a server stop in the middle of an update to show what the user then reads. Every
# run's log also lands in the demo's run log. Run as root on a fresh machine: it installs
# what it needs first (scripts/install-deps.sh).
#
#   bash scripts/demo.sh
#
# DEMO_DIR names the folder for the sample folders (default: a new one under /tmp); they
# stay there afterwards for a look. NORV_BUILD_DIR names the build folder (default: build).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [ "$(id -u)" = 0 ]; then
  step "Installing the packages the build needs (skipped when present)"
  bash scripts/install-deps.sh
fi

build=${NORV_BUILD_DIR:-$repo/build}
step "Building UpdateNorv (Release) in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" --target UpdateNorv -j"$(nproc)" | tail -n 1
exe=$build/UpdateNorv

if [ -n "${DEMO_DIR:-}" ]; then
  demo=$DEMO_DIR
  mkdir -p "$demo"
  rm -rf "$demo/publisher" "$demo/RELESE" "$demo/installation" "$demo/installation-2" "$demo/nginx" \
    "$demo/stopped-server" "$demo/state" "$demo/window-admin.png"
else
  demo=$(mktemp -d /tmp/updatenorv-demo-XXXXXX)
fi
demo=$(cd "$demo" && pwd -P)

# The updater runs on the terminal (console view), keeps its temporary files here, and
# its run log in the demo's own state folder.
mkdir -p "$demo/tmp"
run_log=$demo/state/UpdateNorv/UpdateNorv.log
run_updater() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u http_proxy -u HTTP_PROXY -u all_proxy \
      -u ALL_PROXY TMPDIR="$demo/tmp" XDG_STATE_HOME="$demo/state" "$@"
}

step "UpdateNorv -version, and the start of UpdateNorv -help"
run_updater "$exe" -version | sed 's/^/  /'
run_updater "$exe" -help | sed -n '2,20p' | sed 's/^/  /'
echo "  ..."

# --- the publisher -----------------------------------------------------------------------

step "Publisher: the program folder $demo/publisher"
pub=$demo/publisher
mkdir -p "$pub/data/levels" "$pub/lang" "$demo/RELESE"
cp "$exe" "$pub/UpdateNorv"
# The main application: a Windows executable whose FileVersion (2.5.0.17) names the release.
cp tests/fixtures/pe/version-pe32.exe "$pub/Tamrik.exe"
printf 'Tamrik 2.5: what is new\r\n- faster start\r\n' > "$pub/readme.txt"
printf '[main]\r\nlevel=5\r\nsound=on\r\n' > "$pub/data/config.ini"
head -c 200000 /dev/urandom > "$pub/data/levels/level1.dat"
head -c 150000 /dev/urandom > "$pub/data/levels/level2.dat"
printf 'Привет, мир!\n' > "$pub/lang/ru.txt"
(cd "$pub" && find . -type f | sort | sed 's|^\./|  |')

step "Publisher: UpdateNorv -mkrel (release root: $demo/RELESE)"
(cd "$pub" && run_updater ./UpdateNorv -mkrel)
(cd "$demo/RELESE" && find . -type f | sort | sed 's|^\./|  |')
echo "  VERSION.XML:"
sed 's/^/    /' "$demo/RELESE/VERSION.XML"

# --- the server ----------------------------------------------------------------------------

step "Server: nginx serving $demo/RELESE"
source "$repo/scripts/lib/nginx.sh"
trap nginx_stop EXIT
nginx_start "$demo/RELESE" "$demo/nginx" "$demo/nginx/access.log" || exit 1
port=$nginx_port
url="http://127.0.0.1:$port/"
echo "  update URL: $url"
(cd "$demo" && run_updater "$exe" -getver /URL "$url")
echo "  the server's current version (UpdateNorv -getver): $(tr -d '\r' < "$demo/version")"

# --- a stale installation ------------------------------------------------------------------

step "Installation: an older copy in $demo/installation"
inst=$demo/installation
mkdir -p "$inst/data" "$inst/lang"
cp "$exe" "$inst/UpdateNorv"
cp tests/fixtures/pe/no-version.exe "$inst/Tamrik.exe"                     # an older build
printf 'Tamrik 2.4\r\n' > "$inst/readme.txt"                                # changed since
cp "$pub/data/config.ini" "$inst/data/config.ini"                           # still current
cp "$pub/lang/ru.txt" "$inst/lang/ru.txt"                                   # still current
printf 'dropped in 2.5\n' > "$inst/data/obsolete.txt"                        # gone from the release
# data/levels/ is missing altogether.
printf '[update]\r\nURL=%s\r\n\r\n[excludes]\r\n1=updconf.ini\r\n' "$url" > "$inst/updconf.ini"
(cd "$inst" && find . -type f | sort | sed 's|^\./|  |')
echo "  updconf.ini:"
tr -d '\r' < "$inst/updconf.ini" | sed 's/^/    /'

cp -a "$inst" "$demo/installation-2"  # for the run that the server leaves half-way

step "Installation: UpdateNorv -update"
(cd "$inst" && run_updater ./UpdateNorv -update)

step "Result"
if diff -r -x updconf.ini "$demo/RELESE/2.5.0.17" "$inst" -x UPDATE.XML; then
  echo "  the installation and the release 2.5.0.17 are identical (updconf.ini aside)"
else
  echo "  the installation differs from the release" >&2
  exit 1
fi
echo "  requests served by nginx:"
awk '{ print "    " $9 " " $6 " " $7 }' "$demo/nginx/access.log" | tr -d '"'

nginx_stop
trap - EXIT

# --- the window ------------------------------------------------------------------------------

step "The window: the Qt window with -admin under Xvfb, as a screenshot"
shot=$demo/window-admin.png
if XDG_STATE_HOME="$demo/state" NORV_EXE=$exe bash "$repo/scripts/screenshot-window.sh" "$shot" | sed 's/^/  /'; then
  echo "  (a picture: open $shot)"
else
  shot="none (no Xvfb here?)"
fi

# --- a server that stops in the middle of an update ----------------------------------------

step "Failure: the server stops in the middle of an update"
inst2=$demo/installation-2
stopped=$demo/stopped-server
mkdir -p "$stopped"
stall_path=/2.5.0.17/data/levels/level1.dat
# nginx again, slowed down to 20 KB/s per connection, so that the 200 KB file is still on its
# way when the demo stops the server (at once, as a crash or a pulled cable would).
nginx_start "$demo/RELESE" "$stopped/nginx" "$stopped/requests.log" "limit_rate 20k;" || exit 1
stop_server() { [ -n "$nginx_pid" ] && { kill -TERM "$nginx_pid" 2> /dev/null || true; wait "$nginx_pid" 2> /dev/null || true; nginx_pid=; }; }
trap stop_server EXIT
port2=$nginx_port
printf '[update]\r\nURL=http://127.0.0.1:%s/\r\n\r\n[excludes]\r\n1=updconf.ini\r\n' "$port2" > "$inst2/updconf.ini"
echo "  a second stale copy: $inst2, served from http://127.0.0.1:$port2/ at 20 KB/s"

(cd "$inst2" && run_updater ./UpdateNorv -update > "$stopped/updater.out" 2> "$stopped/updater.err"; echo $? > "$stopped/updater.code") &
updater_pid=$!
# The updater writes each download into a short-named temporary file beside its target (or,
# for a file fetched while -update waits for the application to close, in the program folder).
for _ in $(seq 1 600); do
  [ -n "$(find "$inst2" -name '.~nv*' 2> /dev/null)" ] && break
  sleep 0.05
done
sleep 1
stop_server
echo "  the server was stopped after $(grep -c ' 200 ' "$stopped/requests.log" || true) whole answers, in the middle of $stall_path"
wait "$updater_pid" || true
trap - EXIT
echo "  what the updater wrote (exit code $(cat "$stopped/updater.code")):"
sed 's/^/    /' "$stopped/updater.out"
sed 's/^/    stderr: /' "$stopped/updater.err"
if cmp -s "$pub/data/levels/level1.dat" "$inst2/data/levels/level1.dat"; then
  echo "  data/levels/level1.dat arrived whole after all" >&2
  exit 1
fi
if cmp -s "$pub/readme.txt" "$inst2/readme.txt"; then
  echo "  readme.txt arrived, yet was put in place without the rest of the release" >&2
  exit 1
fi
kept=$(find "$inst2" -name '.~nv*' | sed "s|^$inst2/||" | sort | tr '\n' ' ')
echo "  the installation is unchanged: one release or the other, never a mix (readme.txt is still the old one)"
echo "  verified downloads kept for the next run, which takes them instead of fetching them again: ${kept:-none}"

# --- the run log -----------------------------------------------------------------------------

step "Run log: every run above, in $run_log"
sed 's/^/  /' "$run_log"

step "Done"
echo "  publisher:    $demo/publisher"
echo "  release root: $demo/RELESE   (what the server publishes)"
echo "  installation: $demo/installation"
echo "  stopped run:  $demo/installation-2, the server's side in $demo/stopped-server"
echo "  nginx:        stopped; its configuration and logs are in $demo/nginx"
echo "  window:       $shot"
echo "  run log:      $run_log"
