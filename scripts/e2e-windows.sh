#!/usr/bin/env bash
# End to end under Wine: a publisher packs a release with UpdateNorv.exe -mkrel, signed with a
# key outside its folder (the signatures must verify with the openssl tool), nginx serves it
# on 127.0.0.1, and a stale installation that holds no public key is brought up to date by
# UpdateNorv.exe -update in its real window on an Xvfb display, never asking for a
# signature; the updater must quit by itself.
#
# A large file whose old copy the installation holds with a stretch changed is built from
# that copy and byte ranges of the new one (206 answers), by its block index.
#
#   bash scripts/e2e-windows.sh [build folder]      (default: <repo>/build-win64)
#
# Uses the build folder's UpdateNorv.exe and its Wine prefix (see scripts/test-windows.sh).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-win64}" && pwd)
exe=$build/UpdateNorv.exe
pe=$src/tests/fixtures/pe/version-pe32plus.exe
version=2.5.0.17  # FileVersion of that fixture

export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko
export LC_ALL=C.UTF-8  # the Cyrillic file name goes through Wine as UTF-8

fail() { echo "e2e-windows: FAILED: $*" >&2; exit 1; }
[ -f "$exe" ] || fail "no $exe (build it first)"

started=$(date +%s)
T=$(mktemp -d /tmp/updatenorv-e2e-win-XXXXXX)
source "$src/scripts/lib/nginx.sh"
cleanup() {
  nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT

# Windows processes of an earlier pass ran on an X display that is gone.
wineserver -w

# --- the publisher -------------------------------------------------------------------------
pub=$T/publisher
mkdir -p "$pub/data/levels" "$T/RELESE"
cp "$exe" "$pub/UpdateNorv.exe"
cp "$pe" "$pub/Tamrik.exe"
printf 'Tamrik 2.5\r\n- faster start\r\n' > "$pub/readme.txt"
printf 'alpha\n' > "$pub/data/a.txt"
head -c 70000 /dev/urandom > "$pub/data/levels/l1.dat"
head -c 6291456 /dev/urandom > "$pub/data/big.bin"  # 6 MiB: it gets a block index
printf 'Привет, мир!\r\n' > "$pub/файл с пробелом.txt"
: > "$pub/empty.txt"

mkdir -p "$T/keys"
cp "$src/tests/fixtures/signature/test-key.pem" "$T/keys/release.pem"

echo "-- UpdateNorv.exe -mkrel, signed"
(cd "$pub" && UPDATENORV_NO_GUI_ERRORS=1 UPDATENORV_SIGNING_KEY="Z:$T/keys/release.pem" wine UpdateNorv.exe -mkrel) ||
  fail "-mkrel exited with $?"
rel=$T/RELESE/$version
for f in "$rel/UPDATE.XML" "$T/RELESE/VERSION.XML" "$T/RELESE/UPDATENORV.EXE"; do
  [ -f "$f" ] || fail "-mkrel did not write ${f#"$T"/}"
done
# What CNG signed, the openssl tool accepts: the message is the header line, the path in the
# release root and the file's bytes.
for path in VERSION.XML "$version/UPDATE.XML" UPDATENORV.EXE; do
  { printf 'UpdateNorv signature 1\n%s\n' "$path"; cat "$T/RELESE/$path"; } > "$T/message"
  openssl dgst -sha256 -verify "$src/tests/fixtures/signature/test-key.pub.pem" \
    -signature "$T/RELESE/$path.sig" "$T/message" >/dev/null || fail "openssl rejects $path.sig"
done

# --- the server ----------------------------------------------------------------------------
nginx_start "$T/RELESE" "$T/nginx" "$T/nginx/access.log" || fail "nginx did not start"
port=$nginx_port

# --- the stale installation ----------------------------------------------------------------
cli=$T/client
mkdir -p "$cli/data"
cp "$exe" "$cli/UpdateNorv.exe"  # same build: no self-update question
printf 'Tamrik 2.4\r\n' > "$cli/readme.txt"
cp "$pub/data/a.txt" "$cli/data/a.txt"
# The old copy of the large file: 100 KiB in its middle differ.
cp "$pub/data/big.bin" "$cli/data/big.bin"
dd if=/dev/urandom of="$cli/data/big.bin" bs=1024 count=100 seek=3000 conv=notrunc status=none
printf 'dropped in 2.5\n' > "$cli/stale.txt"
printf '[update]\r\nURL=http://127.0.0.1:%s/\r\n[excludes]\r\n1=updconf.ini\r\n' "$port" > "$cli/updconf.ini"

echo "-- UpdateNorv.exe -update (window on Xvfb)"
rc=0
# A Wine server started without a display (by -mkrel) cannot open windows on Xvfb: let it
# end before the windowed run starts its own.
wineserver -w
(cd "$cli" && timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" wine UpdateNorv.exe -update) || rc=$?
[ "$rc" = 124 ] && fail "-update did not quit within 120 s"
[ "$rc" = 0 ] || fail "-update exited with $rc"

# --- checks --------------------------------------------------------------------------------
problems=()
count=0
while IFS= read -r -d '' f; do
  name=${f#"$rel"/}
  [ "$name" = UPDATE.XML ] && continue
  [ "$name" = UPDATE.XML.sig ] && continue
  count=$((count + 1))
  cmp -s "$f" "$cli/$name" || problems+=("client's $name differs from the release")
done < <(find "$rel" -type f -print0)
[ -e "$cli/stale.txt" ] && problems+=("stale.txt is still in the client")
[ -e "$cli/UPDATE.XML" ] && problems+=("UPDATE.XML was left in the client")
log=$T/nginx/access.log
for path in /VERSION.XML "/$version/UPDATE.XML" "/$version/readme.txt" "/$version/data/levels/l1.dat" \
            "/$version/%D1%84%D0%B0%D0%B9%D0%BB%20%D1%81%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%D0%BE%D0%BC.txt"; do
  grep -qiF "\"GET $path HTTP/1.1\" 200 " "$log" || problems+=("no 200 for GET $path in nginx's log")
done
versions_asked=$(grep -cF '"GET /VERSION.XML ' "$log" || true)
[ "$versions_asked" = 1 ] || problems+=("VERSION.XML was asked $versions_asked times in one -update (once is enough)")
if grep -qF '.sig ' "$log"; then
  problems+=("a client without PublicKey asked for a signature")
fi
if grep -v '" 200 ' "$log" | grep -vF "\"GET /$version/data/big.bin HTTP/1.1\" 206 " | grep -q .; then
  problems+=("nginx answered some requests without 200")
fi
# The large file came from its old copy: its index, parts of it (a few hundred KiB at most),
# never the whole of it; the run log says so.
grep -qF "\"GET /$version.blocks/data/big.bin.blk HTTP/1.1\" 200 " "$log" ||
  problems+=("the block index of data/big.bin was not asked for")
grep -qF "\"GET /$version/data/big.bin HTTP/1.1\" 200 " "$log" && problems+=("data/big.bin was fetched whole")
part_bytes=$(awk -v p="/$version/data/big.bin" '$7 == p && $9 == 206 { s += $10 } END { print s + 0 }' "$log")
[ "$part_bytes" -gt 0 ] && [ "$part_bytes" -le 1048576 ] ||
  problems+=("parts of data/big.bin sent: $part_bytes bytes (expected 1 to 1048576)")
run_log=$(find "$WINEPREFIX/drive_c/users" -path '*/UpdateNorv/UpdateNorv.log' 2>/dev/null | head -n1)
{ [ -n "$run_log" ] && grep -q "big.bin собран из прежней копии" "$run_log"; } ||
  problems+=("the run log does not say that data/big.bin was built from its old copy")

# Tamrik.exe, started by the updater, may still run: wait for it, and end it when it lingers.
timeout 20 wineserver -w || wineserver -k || true

# --- the digest cache: an edit that keeps size and modification time is still seen -------------
caches=$(find "$WINEPREFIX/drive_c/users" -path '*/UpdateNorv/digests-*.bin' 2>/dev/null | wc -l)
[ "$caches" -ge 1 ] || problems+=("no digest cache in the user's LOCALAPPDATA\\UpdateNorv")
find "$cli" -name 'digests-*' | grep -q . && problems+=("a digest cache in the program folder")
touch -r "$cli/data/a.txt" "$T/a.time"
printf 'ALPHA\n' > "$cli/data/a.txt"
touch -r "$T/a.time" "$cli/data/a.txt"
: > "$log"
echo "-- UpdateNorv.exe -update, data/a.txt edited with its size and time kept"
rc=0
(cd "$cli" && timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" wine UpdateNorv.exe -update) || rc=$?
[ "$rc" = 0 ] || fail "the second -update exited with $rc"
timeout 20 wineserver -w || wineserver -k || true
cmp -s "$pub/data/a.txt" "$cli/data/a.txt" || problems+=("the edited data/a.txt was not fetched again")
grep -qF "\"GET /$version/data/a.txt HTTP/1.1\" 200 " "$log" || problems+=("no request for the edited data/a.txt")
grep -qF "/readme.txt HTTP" "$log" && problems+=("the unchanged readme.txt was fetched again")

if [ ${#problems[@]} -gt 0 ]; then
  echo "nginx access log:" >&2
  sed 's/^/  /' "$log" >&2
  printf 'e2e-windows: FAILED: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "requests served by nginx:"
awk '{ print "  " $9 " " $7 }' "$log"

# Lists every file below a folder with its digest, to tell whether a run touched it.
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r md5sum); }
leftovers() { find "$1" \( -name '.~nv*' -o -name UPDATE.XML \) -print; }

# --- up to date: a second run changes nothing and leaves nothing --------------------------
echo "-- UpdateNorv.exe -update again (up to date)"
before=$(tree_sums "$cli")
wineserver -w
(cd "$cli" && UPDATENORV_NO_GUI_ERRORS=1 timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
   wine UpdateNorv.exe -update) || fail "the up-to-date run exited with $?"
[ "$(tree_sums "$cli")" = "$before" ] || fail "the up-to-date run changed the installation"
[ -z "$(leftovers "$cli")" ] || fail "the up-to-date run left $(leftovers "$cli")"

# --- started from another working directory: nothing there is touched ----------------------
echo "-- UpdateNorv.exe -update from another working directory"
other=$T/other
mkdir -p "$other/data"
printf 'a user file\r\n' > "$other/stale.txt"
printf 'another user file\r\n' > "$other/readme.txt"
printf 'dropped in 2.5\n' > "$cli/stale.txt"
other_before=$(tree_sums "$other")
wineserver -w
(cd "$other" && UPDATENORV_NO_GUI_ERRORS=1 timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
   wine "$cli/UpdateNorv.exe" -update /URL "http://127.0.0.1:$port/") || fail "the run from elsewhere exited with $?"
[ "$(tree_sums "$other")" = "$other_before" ] || fail "the run from another folder changed that folder"
[ -e "$cli/stale.txt" ] && fail "the run from another folder did not delete the installation's stale.txt"

# --- offline: the error once, and the main application still starts -------------------------
echo "-- UpdateNorv.exe -update with the server unreachable"
off=$T/offline
mkdir -p "$off"
cp "$exe" "$off/UpdateNorv.exe"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[update]\r\nURL=http://127.0.0.1:%s/\r\nMainFile=start.bat\r\n' "$closed_port" > "$off/updconf.ini"
printf '@echo %%CD%%> started.txt\r\n' > "$off/start.bat"
wineserver -w
err=$( (cd "$off" && UPDATENORV_NO_GUI_ERRORS=1 timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
         wine UpdateNorv.exe -update) 2>&1 >/dev/null) || fail "the offline run exited with $?"
timeout 20 wineserver -w || true
[ -f "$off/started.txt" ] || fail "the offline run did not start the main application"
[ "$(printf '%s\n' "$err" | grep -c 'Ошибка подключения')" = 1 ] || fail "the offline run did not report exactly one error: $err"

echo "e2e-windows: ok: signatures verified by openssl, $count files of release $version match, stale.txt removed," \
     "data/big.bin built from its old copy with $part_bytes bytes of parts; up to date, run from elsewhere and offline start ok," \
     "$(($(date +%s) - started)) s"
