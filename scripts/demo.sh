#!/usr/bin/env bash
# A tour of UpdateNorv on this machine: builds it, publishes a sample release with it,
# serves the release with nginx on 127.0.0.1, and updates a stale sample installation from
# it, with the updater's log on the terminal. Run as root on a fresh machine: it installs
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
  rm -rf "$demo/publisher" "$demo/RELESE" "$demo/installation" "$demo/nginx"
else
  demo=$(mktemp -d /tmp/updatenorv-demo-XXXXXX)
fi
demo=$(cd "$demo" && pwd -P)

# The updater runs on the terminal (console view) and keeps its temporary files here.
mkdir -p "$demo/tmp"
run_updater() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u http_proxy -u HTTP_PROXY -u all_proxy \
      -u ALL_PROXY TMPDIR="$demo/tmp" "$@"
}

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

step "Done"
echo "  publisher:    $demo/publisher"
echo "  release root: $demo/RELESE   (what the server publishes)"
echo "  installation: $demo/installation"
echo "  nginx:        stopped; its configuration and logs are in $demo/nginx"
