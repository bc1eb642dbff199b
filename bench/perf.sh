#!/usr/bin/env bash
# The update client and the manifest generator side by side with what a user would pick
# instead, every job against its peer, medians of alternating runs:
#
#   (1) tiny files over a 5 ms round trip (a delaying proxy on loopback, bench/delay_proxy.py)
#       vs curl --parallel --parallel-max 6 -K, and vs serial curl -K
#   (2) many files into an empty folder (loopback)          vs curl -K; rsync -a (daemon)
#   (3) the identical folder, second run (digest cache)    vs rsync -a
#   (4) 1 % of the files changed                            vs rsync -a
#   (5) a large folder, nothing to do (digest cache)       vs rsync -a; peak memory; and the
#       same release into an empty folder                   peak memory
#   (6) one big file                                        vs curl -o, then md5sum; and vs curl -o
#   (7) -genxml of many tiny files                          vs find | xargs -0 -P2 md5sum;
#       -genxml of mixed files                              vs single-process md5sum
#   (8) a server manifest of 1,000,000 entries              peak memory
#   (9) small files over a 40 ms round trip: TLS + HTTP/2   vs curl --http2 --parallel;
#       plain HTTP/1.1                                      vs curl --parallel --parallel-max 6
#   (10) the server lost at 90 % of one big file, then the next run: the bytes sent again
#   (11) a changed large file built from its old copy: 4 MiB changed in the middle of a big
#        file (bytes sent vs zsync -i; wall time vs rsync -a from the daemon, delta transfer),
#        and 1 KiB inserted near the start of another (bytes sent vs the file)
#   and the system calls per file of -genxml (strace -c -f), when strace is there.
#
#   bash bench/perf.sh            sizes for a run of a few minutes
#   PERF_FULL=1 bash bench/perf.sh   the full sizes (1,000 / 5,000 / 100,000 files, 1 GiB (6, 9),
#                                    200,000 and 20,000 files for -genxml, 2 GiB and 500 MiB
#                                    (11); about 20 GB)
#   PERF_ONLY=5,8 runs the jobs named (2 brings 3 and 4 along)
#   PERF_HUGE=N sets job 5's file count alone
#   PERF_REPS=N (default 3), NORV_EXE (default build/UpdateNorv), BENCH_DIR (data folder)
#
# The -update figures include the fixed 600 ms wait before the run, except in the two
# "nothing to do" jobs, where the wait alone would exceed the peer's time.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
reps=${PERF_REPS:-3}
only=${PERF_ONLY:-1,2,5,6,7,8,9,10,11}  # jobs to run; 2 also runs 3 and 4 (same data)
wanted() { [[ ",$only," == *",$1,"* ]]; }
if [ "${PERF_FULL:-0}" = 1 ]; then
  tiny=1000 many=3000 huge=100000 big_mib=1024 gen_tiny=200000 gen_mixed=20000 far=2000
  delta_mib=2048 insert_mib=500
else
  tiny=300 many=1000 huge=20000 big_mib=256 gen_tiny=50000 gen_mixed=2000 far=500
  delta_mib=512 insert_mib=128
fi
huge=${PERF_HUGE:-$huge}  # job 5's file count alone, e.g. PERF_HUGE=150000
manifest_entries=1000000
wait_s=0.6
delay_ms=2.5  # each way: a 5 ms round trip

for tool in nginx curl rsync python3 md5sum /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
exe=${NORV_EXE:-$repo/build/UpdateNorv}
[ -x "$exe" ] || { echo "no executable at $exe (build first or set NORV_EXE)" >&2; exit 1; }
main_app=$repo/tests/fixtures/pe/version-pe32.exe  # FileVersion 2.5.0.17: names the release
version=2.5.0.17

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/norv-perf-XXXXXX")
source "$repo/scripts/lib/nginx.sh"
proxy_pid= rsync_pid=
extra_pids=()
cleanup() {
  nginx_stop
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  [ ${#extra_pids[@]} -eq 0 ] || kill "${extra_pids[@]}" 2>/dev/null || true
  [ -z "$rsync_pid" ] || kill "$rsync_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

mkdir -p "$work/tmp" "$work/state"
updater_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u http_proxy -u HTTP_PROXY
             -u all_proxy -u ALL_PROXY -u UPDATENORV_FULL_CHECK "TMPDIR=$work/tmp"
             "XDG_STATE_HOME=$work/state")

nginx_start "$work" "$work/nginx" "$work/access.log" || exit 1
port=$nginx_port

# The release roots are served by an rsync daemon too.
rsync_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/rsyncd.conf" <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
pid file = $work/rsyncd.pid
[w]
  path = $work
  read only = yes
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" --config="$work/rsyncd.conf" \
  --log-file="$work/rsyncd.log" &
rsync_pid=$!

python3 "$repo/bench/delay_proxy.py" "$port" "$delay_ms" > "$work/proxy.port" &
proxy_pid=$!
for _ in $(seq 1 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
proxy_port=$(head -n1 "$work/proxy.port")

# --- helpers ---------------------------------------------------------------------------------

source "$repo/bench/lib.sh"

# installed JOB DIR [-l]: a client folder identical to the release, manifest left out; -l
# hard-links the files instead of copying them (only for folders that are never edited).
installed() {
  local dir=$2
  rm -rf "$dir"
  cp -a${3:+l} "$work/$1/RELESE/$version" "$dir"
  rm -f "$dir/UPDATE.XML"
  client_config "$1" "$dir"
}

# curl_config JOB BASE OUT: the requests of a run (descriptor, manifest, every file).
curl_config() {
  local job=$1 base=$2 out=$3
  echo "url = \"$base/$job/RELESE/VERSION.XML\""
  echo "output = \"$out/VERSION.XML\""
  echo "url = \"$base/$job/RELESE/$version/UPDATE.XML\""
  echo "output = \"$out/UPDATE.XML\""
  (cd "$work/$job/RELESE/$version" && find . -type f ! -name UPDATE.XML ! -name UpdateNorv | sed 's|^\./||') |
    while read -r f; do
      echo "url = \"$base/$job/RELESE/$version/$f\""
      echo "output = \"$out/$f\""
    done
}

# run ARRAY DIR command...: appends "wall cpu rss_kib" of one run in DIR to ARRAY.
run() {
  local -n into=$1
  local dir=$2
  shift 2
  sync  # what the previous command left to write back is no part of this one's time
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" >"$work/run.out" 2>&1) ||
    { echo "failed: $*" >&2; tail -n 20 "$work/run.out" >&2; exit 1; }
  into+=("$(awk '{ printf "%.3f %.3f %d", $1, $2 + $3, $4 }' "$work/time.out")")
}

# run_refused ARRAY DIR command...: as run, for a run that is to end refused (exit code not 0).
run_refused() {
  local -n into_r=$1
  local dir=$2
  shift 2
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" >"$work/run.out" 2>&1) || true
  into_r+=("$(awk '/^[0-9]/ { printf "%.3f %.3f %d", $1, $2 + $3, $4 }' "$work/time.out")")
}

median() {  # FIELD "wall cpu rss"...
  local field=$1
  shift
  printf '%s\n' "$@" | awk -v f="$field" '{ print $f }' | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
peak_mib() { printf '%s\n' "$@" | awk '$3 > m { m = $3 } END { printf "%.1f", m / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
minus_wait() { awk -v a="$1" -v w="$wait_s" 'BEGIN { printf "%.3f", a - w }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "MISSED" }'; }
sent_bytes() {  # body bytes nginx sent since the last call
  awk '{ s += $10 } END { print s + 0 }' "$work/access.log"
  : > "$work/access.log"
}
sent_mib() {  # bytes nginx sent since the last call
  local b
  b=$(awk '{ s += $10 } END { print s + 0 }' "$work/access.log")
  : > "$work/access.log"
  awk -v b="$b" 'BEGIN { printf "%.1f MiB", b / 1048576 }'
}

declare -a summary=() missed=()
# line LABEL OURS PEER TARGET [no-wait]: one ratio (medians of wall times) into the summary.
line() {
  local label=$1 ours=$2 peer=$3 target=$4 r v
  r=$(ratio "$ours" "$peer")
  if [ "$target" = - ]; then v="(no target)"; else v="<= $target $(verdict "$r" "$target")"; fi
  [[ $v == *MISSED* ]] && missed+=("$label: $r > $target")
  summary+=("$(printf '%-58s %6s  %s' "$label" "$r" "$v")")
  printf '  ratio %-50s %6s  %s\n' "$label" "$r" "$v"
}
show() {  # LABEL "wall cpu rss"...
  local label=$1
  shift
  printf '  %-44s wall %7ss  cpu %7ss  peak %7s MiB\n' "$label" "$(median 1 "$@")" "$(median 2 "$@")" "$(peak_mib "$@")"
}

echo "UpdateNorv: $exe"
echo "work: $work; nginx 127.0.0.1:$port, delaying proxy :$proxy_port (+${delay_ms} ms each way), rsync daemon :$rsync_port"
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); medians of $reps runs"

# --- (1) tiny files over a 5 ms round trip -----------------------------------------------------
if wanted 1; then

echo
echo "== (1) $tiny tiny files, 5 ms round trip"
mkdir -p "$work/j1/publisher"
gen_files "$work/j1/publisher/files" "$tiny" 16 256 1 >/dev/null
publish j1
curl_config j1 "http://127.0.0.1:$proxy_port" "$work/j1/curl-out" > "$work/j1/curl.cfg"
upd=() serial=() par=()
for _ in $(seq 1 "$reps"); do
  rm -rf "$work/j1/client" "$work/j1/curl-out" "$work/state"/*
  mkdir -p "$work/j1/client" && cp "$exe" "$work/j1/client/UpdateNorv"
  client_config j1 "$work/j1/client" "$proxy_port"
  run upd "$work/j1/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_mib)
  rm -rf "$work/j1/curl-out"
  run serial "$work" curl -sS --fail --create-dirs -K "$work/j1/curl.cfg"
  rm -rf "$work/j1/curl-out"
  run par "$work" curl -sS --fail --create-dirs --parallel --parallel-max 6 -K "$work/j1/curl.cfg"
  bytes_curl=$(sent_mib)
done
diff -rq -x UPDATE.XML -x updconf.ini "$work/j1/RELESE/$version" "$work/j1/client" >/dev/null ||
  { echo "(1): the installation differs from the release" >&2; exit 1; }
show "UpdateNorv -update" "${upd[@]}"; show "curl -K (serial)" "${serial[@]}"
show "curl --parallel --parallel-max 6 -K" "${par[@]}"
echo "  bytes sent by the server: UpdateNorv $bytes_upd per run; curl, both runs: $bytes_curl"
line "(1) $tiny tiny files @5ms vs curl --parallel" "$(median 1 "${upd[@]}")" "$(median 1 "${par[@]}")" 1.2
line "(1) $tiny tiny files @5ms vs serial curl -K" "$(median 1 "${upd[@]}")" "$(median 1 "${serial[@]}")" 0.35
rm -rf "$work/j1"
fi

# --- (2)..(4) many files -------------------------------------------------------------------
if wanted 2; then

echo
echo "== (2) $many files of 1 KiB .. 4 MiB into an empty folder (loopback)"
mkdir -p "$work/j2/publisher"
bytes=$(gen_files "$work/j2/publisher/files" "$many" 1024 4194304 2)
echo "  release: $(awk -v b="$bytes" 'BEGIN { printf "%.0f MiB", b / 1048576 }')"
publish j2
curl_config j2 "http://127.0.0.1:$port" "$work/j2/curl-out" > "$work/j2/curl.cfg"
: > "$work/access.log"
upd=() curl1=() rs=()
for _ in $(seq 1 "$reps"); do
  rm -rf "$work/j2/client" "$work/j2/curl-out" "$work/j2/rsync-out" "$work/state"/*
  mkdir -p "$work/j2/client" && cp "$exe" "$work/j2/client/UpdateNorv"
  client_config j2 "$work/j2/client"
  run upd "$work/j2/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_mib)
  run curl1 "$work" curl -sS --fail --create-dirs -K "$work/j2/curl.cfg"
  bytes_curl=$(sent_mib)
  run rs "$work" rsync -a --stats "rsync://127.0.0.1:$rsync_port/w/j2/RELESE/$version/" "$work/j2/rsync-out/"
  bytes_rsync=$(awk '/Total bytes received/ { gsub(",", "", $4); printf "%.1f MiB", $4 / 1048576 }' "$work/run.out")
done
diff -rq -x UPDATE.XML -x updconf.ini "$work/j2/RELESE/$version" "$work/j2/client" >/dev/null ||
  { echo "(2): the installation differs from the release" >&2; exit 1; }
show "UpdateNorv -update" "${upd[@]}"; show "curl -K" "${curl1[@]}"; show "rsync -a (daemon)" "${rs[@]}"
echo "  bytes transferred per run: UpdateNorv $bytes_upd, curl $bytes_curl, rsync $bytes_rsync"
line "(2) $many files, empty folder vs curl -K" "$(median 1 "${upd[@]}")" "$(median 1 "${curl1[@]}")" 1.2
line "(2) $many files, empty folder vs rsync -a" "$(median 1 "${upd[@]}")" "$(median 1 "${rs[@]}")" 1.6

echo
echo "== (3) the identical $many-file folder, second run (digest cache)"
installed j2 "$work/j2/client"
"${updater_env[@]}" sh -c "cd '$work/j2/client' && ./UpdateNorv -update" >/dev/null 2>&1  # fills the cache
: > "$work/access.log"
upd=() rs=()
for _ in $(seq 1 "$reps"); do
  run upd "$work/j2/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_mib)
  run rs "$work" rsync -a --stats "rsync://127.0.0.1:$rsync_port/w/j2/RELESE/$version/" "$work/j2/rsync-out/"
  bytes_rsync=$(awk '/Total bytes received/ { gsub(",", "", $4); printf "%.1f MiB", $4 / 1048576 }' "$work/run.out")
done
show "UpdateNorv -update" "${upd[@]}"; show "rsync -a (daemon)" "${rs[@]}"
echo "  bytes transferred per run: UpdateNorv $bytes_upd, rsync $bytes_rsync"
line "(3) identical $many files vs rsync -a (w/o wait)" "$(minus_wait "$(median 1 "${upd[@]}")")" "$(median 1 "${rs[@]}")" 1.5
line "(3) identical $many files vs rsync -a (with wait)" "$(median 1 "${upd[@]}")" "$(median 1 "${rs[@]}")" -

echo
echo "== (4) 1 % of the $many files changed"
upd=() rs=()
change_some() {  # DIR SEED: new content, same size, for every 100th file
  python3 - "$1" "$2" <<'PY'
import os, sys
root, seed = sys.argv[1], int(sys.argv[2])
names = sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(root, "files")) for f in fs)
for n in names[seed % 100::100]:
    size = os.path.getsize(n)
    with open(n, "r+b") as f:
        f.write(os.urandom(min(size, 64)))
PY
}
for i in $(seq 1 "$reps"); do
  change_some "$work/j2/client" "$i"
  run upd "$work/j2/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_mib)
  change_some "$work/j2/rsync-out" "$i"  # a new modification time: rsync's quick check sees it
  run rs "$work" rsync -a --stats "rsync://127.0.0.1:$rsync_port/w/j2/RELESE/$version/" "$work/j2/rsync-out/"
  bytes_rsync=$(awk '/Total bytes received/ { gsub(",", "", $4); printf "%.1f MiB", $4 / 1048576 }' "$work/run.out")
done
diff -rq -x UPDATE.XML -x updconf.ini "$work/j2/RELESE/$version" "$work/j2/client" >/dev/null ||
  { echo "(4): the installation differs from the release" >&2; exit 1; }
show "UpdateNorv -update" "${upd[@]}"; show "rsync -a (daemon)" "${rs[@]}"
echo "  bytes transferred per run: UpdateNorv $bytes_upd, rsync $bytes_rsync"
line "(4) 1 % of $many changed vs rsync -a" "$(median 1 "${upd[@]}")" "$(median 1 "${rs[@]}")" -
rm -rf "$work/j2"
fi

# --- (5) a large folder, nothing to do ----------------------------------------------------------
if wanted 5; then

echo
echo "== (5) $huge files, nothing to do (digest cache)"
mkdir -p "$work/j5/publisher"
gen_files "$work/j5/publisher/files" "$huge" 16 4096 5 >/dev/null
publish j5
installed j5 "$work/j5/client" -l
installed j5 "$work/j5/rsync-out" -l
rm -rf "$work/state"/*
"${updater_env[@]}" sh -c "cd '$work/j5/client' && ./UpdateNorv -update" >/dev/null 2>&1
: > "$work/access.log"
upd=() rs=()
for _ in $(seq 1 "$reps"); do
  run upd "$work/j5/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_mib)
  run rs "$work" rsync -a --stats "rsync://127.0.0.1:$rsync_port/w/j5/RELESE/$version/" "$work/j5/rsync-out/"
  bytes_rsync=$(awk '/Total bytes received/ { gsub(",", "", $4); printf "%.1f MiB", $4 / 1048576 }' "$work/run.out")
done
full=()
run full "$work/j5/client" "${updater_env[@]}" UPDATENORV_FULL_CHECK=1 ./UpdateNorv -update
show "UpdateNorv -update" "${upd[@]}"; show "UpdateNorv -update, UPDATENORV_FULL_CHECK=1" "${full[@]}"
show "rsync -a (daemon)" "${rs[@]}"
echo "  bytes transferred per run: UpdateNorv $bytes_upd, rsync $bytes_rsync"
line "(5) $huge files, nothing to do vs rsync -a (w/o wait)" "$(minus_wait "$(median 1 "${upd[@]}")")" "$(median 1 "${rs[@]}")" 1.2
# The memory bound grows with the folder: 48 MiB up to 100,000 files, 64 MiB up to 150,000.
mem_bound=$(( huge <= 100000 ? 48 : huge <= 150000 ? 64 : 100 ))
p=$(peak_mib "${upd[@]}")
summary+=("$(printf '%-58s %6s  < %d MiB %s' "(5) peak memory, MiB" "$p" "$mem_bound" "$(verdict "$p" "$((mem_bound - 1)).999")")")
[ "$(verdict "$p" "$((mem_bound - 1)).999")" = met ] || missed+=("(5) peak memory $p MiB >= $mem_bound MiB")
# The same release into an empty folder: every file new (one run; memory is the figure).
rm -rf "$work/j5/client" "$work/state"/* && mkdir -p "$work/j5/client"
cp "$exe" "$work/j5/client/UpdateNorv"
client_config j5 "$work/j5/client"
new=()
run new "$work/j5/client" "${updater_env[@]}" ./UpdateNorv -update
show "UpdateNorv -update, every file new" "${new[@]}"
p=$(peak_mib "${new[@]}")
summary+=("$(printf '%-58s %6s  < 96 MiB %s' "(5) $huge new files: peak memory, MiB" "$p" "$(verdict "$p" 95.999)")")
[ "$(verdict "$p" 95.999)" = met ] || missed+=("(5) $huge new files: peak memory $p MiB >= 96 MiB")
rm -rf "$work/j5"
fi

# --- (6) one big file ---------------------------------------------------------------------
if wanted 6; then

echo
echo "== (6) one file of $big_mib MiB"
mkdir -p "$work/j6/publisher"
head -c "$((big_mib * 1048576))" /dev/urandom > "$work/j6/publisher/big.bin"
publish j6
upd=() ref=() refsum=()
for _ in $(seq 1 "$reps"); do
  rm -rf "$work/j6/client" "$work/j6/curl.bin" "$work/state"/*
  mkdir -p "$work/j6/client" && cp "$exe" "$work/j6/client/UpdateNorv"
  client_config j6 "$work/j6/client"
  run upd "$work/j6/client" "${updater_env[@]}" ./UpdateNorv -update
  run ref "$work" curl -sS --fail -o "$work/j6/curl.bin" "http://127.0.0.1:$port/j6/RELESE/$version/big.bin"
  rm -f "$work/j6/curl.bin"
  # A download checked as the updater checks it: the file's MD5 after it arrived.
  run refsum "$work" sh -c "curl -sS --fail -o '$work/j6/curl.bin' 'http://127.0.0.1:$port/j6/RELESE/$version/big.bin' && md5sum '$work/j6/curl.bin'"
done
cmp -s "$work/j6/client/big.bin" "$work/j6/publisher/big.bin" || { echo "(6): big.bin differs" >&2; exit 1; }
show "UpdateNorv -update" "${upd[@]}"; show "curl -o" "${ref[@]}"; show "curl -o, then md5sum" "${refsum[@]}"
echo "  bytes transferred: $(sent_mib) in all"
line "(6) one $big_mib MiB file vs curl -o, then md5sum" "$(median 1 "${upd[@]}")" "$(median 1 "${refsum[@]}")" 1.15
line "(6) one $big_mib MiB file vs curl -o (no digest)" "$(median 1 "${upd[@]}")" "$(median 1 "${ref[@]}")" -
rm -rf "$work/j6"
fi

# --- (7) -genxml --------------------------------------------------------------------------
if wanted 7; then

echo
echo "== (7) -genxml: $gen_tiny tiny files; $gen_mixed mixed files"
mkdir -p "$work/j7/tiny" "$work/j7/mixed"
gen_files "$work/j7/tiny/files" "$gen_tiny" 16 256 7 >/dev/null
gen_files "$work/j7/mixed/files" "$gen_mixed" 1024 1048576 8 >/dev/null
for t in tiny mixed; do cp "$exe" "$work/j7/$t/UpdateNorv"; done
find "$work/j7" -type f -print0 | xargs -0 cat >/dev/null  # warm page cache for everyone
upd=() ref=()
for _ in $(seq 1 "$reps"); do
  run upd "$work/j7/tiny" "${updater_env[@]}" ./UpdateNorv -genxml
  run ref "$work/j7/tiny" sh -c 'find . -type f -print0 | xargs -0 -P2 md5sum'
done
show "UpdateNorv -genxml ($gen_tiny tiny)" "${upd[@]}"; show "find | xargs -0 -P2 md5sum" "${ref[@]}"
line "(7) -genxml $gen_tiny tiny vs find|xargs -0 -P2 md5sum" "$(median 1 "${upd[@]}")" "$(median 1 "${ref[@]}")" 1.0
p=$(peak_mib "${upd[@]}")
summary+=("$(printf '%-58s %6s  < 128 MiB %s' "(7) -genxml $gen_tiny tiny: peak memory, MiB" "$p" "$(verdict "$p" 127.99)")")
[ "$(verdict "$p" 127.99)" = met ] || missed+=("(7) -genxml peak memory $p MiB >= 128 MiB")
upd=() ref=()
for _ in $(seq 1 "$reps"); do
  run upd "$work/j7/mixed" "${updater_env[@]}" ./UpdateNorv -genxml
  run ref "$work/j7/mixed" sh -c 'find . -type f -print0 | xargs -0 md5sum'
done
show "UpdateNorv -genxml ($gen_mixed mixed)" "${upd[@]}"; show "find | xargs -0 md5sum (one process)" "${ref[@]}"
line "(7) -genxml $gen_mixed mixed vs single md5sum" "$(median 1 "${upd[@]}")" "$(median 1 "${ref[@]}")" 0.6

# Many small files and one large one: the large one must start first, or one core hashes it
# alone at the end.
mkdir -p "$work/j7/onebig"
gen_files "$work/j7/onebig/files" 3000 1024 1048576 10 >/dev/null
head -c $((384 * 1048576)) /dev/urandom > "$work/j7/onebig/files/zz-large.bin"
cp "$exe" "$work/j7/onebig/UpdateNorv"
find "$work/j7/onebig" -type f -print0 | xargs -0 cat >/dev/null
upd=() ref=()
for _ in $(seq 1 "$reps"); do
  run upd "$work/j7/onebig" "${updater_env[@]}" ./UpdateNorv -genxml
  run ref "$work/j7/onebig" sh -c 'find . -type f -print0 | xargs -0 md5sum'
done
show "UpdateNorv -genxml (3,000 + 384 MiB)" "${upd[@]}"; show "find | xargs -0 md5sum (one process)" "${ref[@]}"
line "(7) -genxml 3,000 files + 384 MiB vs md5sum" "$(median 1 "${upd[@]}")" "$(median 1 "${ref[@]}")" 0.6
rm -rf "$work/j7/onebig"

if command -v strace >/dev/null; then
  # System calls of -genxml per file of a small tree, the listing included.
  mkdir -p "$work/j7/sys" && cp "$exe" "$work/j7/sys/UpdateNorv"
  gen_files "$work/j7/sys/files" 2000 16 256 9 >/dev/null
  (cd "$work/j7/sys" && strace -c -f -o "$work/strace.out" "${updater_env[@]}" ./UpdateNorv -genxml >/dev/null 2>&1)
  total=$(awk '$NF == "total" { print $4 }' "$work/strace.out")
  mkdir -p "$work/j7/sys0" && cp "$exe" "$work/j7/sys0/UpdateNorv"
  (cd "$work/j7/sys0" && strace -c -f -o "$work/strace0.out" "${updater_env[@]}" ./UpdateNorv -genxml >/dev/null 2>&1)
  base=$(awk '$NF == "total" { print $4 }' "$work/strace0.out")
  echo "  -genxml system calls per file (strace -c -f, 2,000 files less an empty folder): $(awk -v t="$total" -v b="$base" 'BEGIN { printf "%.2f", (t - b) / 2000 }')"
fi
rm -rf "$work/j7"
fi

# --- (8) a server manifest of 1,000,000 entries ---------------------------------------------
if wanted 8; then

echo
echo "== (8) a server manifest of $manifest_entries entries: peak memory of the client"
# The last entry's SIZE is no number: the client reads the whole manifest into its table and
# stops there with a log line, instead of fetching a million files.
mkdir -p "$work/j8/RELESE/$version" "$work/j8/client"
python3 - "$work/j8/RELESE" "$version" "$manifest_entries" <<'PY'
import sys
root, version, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(f"{root}/VERSION.XML", "wb") as f:
    f.write(b'<?xml version="1.0"?>\r\n<ROOT>\r\n\t<UPDATE_EXE_VERSION>1.0.0.0</UPDATE_EXE_VERSION>\r\n'
            b'\t<CURRENT_VERSION>' + version.encode() + b'</CURRENT_VERSION>\r\n</ROOT>\r\n')
with open(f"{root}/{version}/UPDATE.XML", "wb") as f:
    w = f.write
    w(b'<?xml version="1.0"?>\r\n<UPDATE>\r\n\t<ZGLV>\r\n\t\t<UPD_EXE_VERSION>1.0.0.0</UPD_EXE_VERSION>\r\n'
      b'\t\t<NUM_FILES>%d</NUM_FILES>\r\n\t\t<DATE_GEN>2026-01-01T00:00:00Z</DATE_GEN>\r\n\t</ZGLV>\r\n\t<FILELIST>\r\n' % count)
    for i in range(count):
        size = b"%d" % (i % 100000) if i + 1 < count else b"x"
        w(b'\t\t<FILE>\r\n\t\t\t<NAME>data\\d%04d\\file%07d.dat</NAME>\r\n\t\t\t<MD5>%032X</MD5>\r\n'
          b'\t\t\t<SIZE>%s</SIZE>\r\n\t\t</FILE>\r\n' % (i // 1000, i, i * 2654435761, size))
    w(b'\t</FILELIST>\r\n\t<DIRS>\r\n\t\t<DIR>data\\</DIR>\r\n\t</DIRS>\r\n</UPDATE>\r\n')
PY
cp "$exe" "$work/j8/client/UpdateNorv"
client_config j8 "$work/j8/client"
mb=$(du -m "$work/j8/RELESE/$version/UPDATE.XML" | cut -f1)
big=()
run_refused big "$work/j8/client" "${updater_env[@]}" ./UpdateNorv -update
grep -q 'SIZE' "$work/run.out" || { echo "(8): unexpected log" >&2; cat "$work/run.out" >&2; exit 1; }
show "UpdateNorv -update ($mb MiB manifest)" "${big[@]}"
p=$(peak_mib "${big[@]}")
summary+=("$(printf '%-58s %6s  < 200 MiB %s' "(8) $manifest_entries-entry manifest: peak memory, MiB" "$p" "$(verdict "$p" 199.99)")")
[ "$(verdict "$p" 199.99)" = met ] || missed+=("(8) 1M-entry manifest peak memory $p MiB >= 200 MiB")
rm -rf "$work/j8"
fi

# --- (9) small files over a 40 ms round trip, HTTP/2 over TLS and HTTP/1.1 --------------------
if wanted 9 && command -v openssl >/dev/null; then

echo
echo "== (9) $far files of 1 .. 64 KiB over a 40 ms round trip: TLS + HTTP/2, and plain HTTP/1.1"
mkdir -p "$work/j9/publisher" "$work/j9/tls"
gen_files "$work/j9/publisher/files" "$far" 1024 65536 9 >/dev/null
publish j9
# A certificate for 127.0.0.1 that is its own authority, trusted by both clients.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/j9/tls/key.pem" -out "$work/j9/tls/cert.pem" 2>/dev/null
plain_port=$port
nginx_stop
nginx_start "$work" "$work/nginx" "$work/access.log" \
  "ssl_certificate $work/j9/tls/cert.pem; ssl_certificate_key $work/j9/tls/key.pem; server { listen 127.0.0.1:$plain_port; root $work; }" \
  " ssl http2" || exit 1
tls_port=$nginx_port
far_proxy() {  # TARGET_PORT: starts a 40 ms round trip to it
  python3 "$repo/bench/delay_proxy.py" "$1" 20 > "$work/j9/proxy.$1" 2>/dev/null &
  extra_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/j9/proxy.$1" ] && break; sleep 0.05; done
}
far_proxy "$tls_port"; tls_proxy=$(head -n1 "$work/j9/proxy.$tls_port")
far_proxy "$plain_port"; plain_proxy=$(head -n1 "$work/j9/proxy.$plain_port")
curl_config j9 "https://127.0.0.1:$tls_proxy" "$work/j9/curl-out" > "$work/j9/curl-tls.cfg"
curl_config j9 "http://127.0.0.1:$plain_proxy" "$work/j9/curl-out" > "$work/j9/curl-plain.cfg"
upd2=() curl2=() upd1=() curl1=()
for _ in $(seq 1 "$reps"); do
  for scheme in https http; do
    rm -rf "$work/j9/client" "$work/j9/curl-out" "$work/state"/*
    mkdir -p "$work/j9/client" && cp "$exe" "$work/j9/client/UpdateNorv"
    if [ $scheme = https ]; then
      printf '[update]\r\nURL=https://127.0.0.1:%s/j9/RELESE/\r\n[excludes]\r\n1=updconf.ini\r\n' "$tls_proxy" > "$work/j9/client/updconf.ini"
      run upd2 "$work/j9/client" "${updater_env[@]}" "SSL_CERT_FILE=$work/j9/tls/cert.pem" ./UpdateNorv -update
      run curl2 "$work" curl -sS --fail --create-dirs --http2 --cacert "$work/j9/tls/cert.pem" --parallel -K "$work/j9/curl-tls.cfg"
    else
      client_config j9 "$work/j9/client" "$plain_proxy"
      run upd1 "$work/j9/client" "${updater_env[@]}" ./UpdateNorv -update
      run curl1 "$work" curl -sS --fail --create-dirs --parallel --parallel-max 6 -K "$work/j9/curl-plain.cfg"
    fi
    diff -rq -x UPDATE.XML -x updconf.ini "$work/j9/RELESE/$version" "$work/j9/client" >/dev/null ||
      { echo "(9): the installation differs from the release" >&2; exit 1; }
  done
done
show "UpdateNorv -update, HTTPS (HTTP/2)" "${upd2[@]}"; show "curl --http2 --parallel -K" "${curl2[@]}"
show "UpdateNorv -update, HTTP/1.1" "${upd1[@]}"; show "curl --parallel --parallel-max 6 -K" "${curl1[@]}"
line "(9) $far files @40ms TLS+HTTP/2 vs curl --http2 --parallel" "$(median 1 "${upd2[@]}")" "$(median 1 "${curl2[@]}")" 1.2
line "(9) $far files @40ms HTTP/1.1 vs curl --parallel-max 6" "$(median 1 "${upd1[@]}")" "$(median 1 "${curl1[@]}")" 1.1
rm -rf "$work/j9"
fi

# --- (10) the server lost at 90 % of a big file, then the next run ----------------------------
if wanted 10; then

echo
echo "== (10) one file of $big_mib MiB: the server lost at 90 %, then the next run"
mkdir -p "$work/j10/publisher" "$work/j10/client"
head -c "$((big_mib * 1048576))" /dev/urandom > "$work/j10/publisher/big.bin"
publish j10
cp "$exe" "$work/j10/client/UpdateNorv"
# A server of its own, slowed so that the cut can be timed: about 20 s for the whole file.
main_pid=$nginx_pid main_port=$port
nginx_start "$work" "$work/n9" "$work/n9.log bytes" "limit_rate $((big_mib * 1048576 / 20));" || exit 1
n9_pid=$nginx_pid n9_port=$nginx_port
nginx_pid=$main_pid nginx_port=$main_port
client_config j10 "$work/j10/client" "$n9_port"
rm -rf "$work/state"/*
(cd "$work/j10/client" && "${updater_env[@]}" ./UpdateNorv -update >"$work/j10/first.out" 2>&1) &
first=$!
cut_at=$((big_mib * 1048576 * 9 / 10))
for _ in $(seq 1 1200); do
  held=$(find "$work/j10/client" -maxdepth 1 -name '.~nv*' ! -name '*.part' -printf '%s\n' | sort -n | tail -n1)
  [ "${held:-0}" -ge "$cut_at" ] && break
  sleep 0.05
done
kill -TERM "$n9_pid"; wait "$n9_pid" 2>/dev/null || true
wait "$first" || true
part=$(find "$work/j10/client" -maxdepth 1 -name '.~nv*' ! -name '*.part' -printf '%s\n' | sort -n | tail -n1)
: > "$work/n9.log"
# The same server again, at the same address.
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/n9/" -c "$work/n9/nginx.conf" -e "$work/n9/error.log" 2>/dev/null &
n9_pid=$!
for _ in $(seq 1 600); do (exec 3<>"/dev/tcp/127.0.0.1/$n9_port") 2>/dev/null && break; sleep 0.05; done
again=()
run again "$work/j10/client" "${updater_env[@]}" ./UpdateNorv -update
kill -QUIT "$n9_pid"; wait "$n9_pid" 2>/dev/null || true
cmp -s "$work/j10/client/big.bin" "$work/j10/publisher/big.bin" || { echo "(10): big.bin differs" >&2; exit 1; }
sent_again=$(awk '/big\.bin/ { s += $NF } END { print s + 0 }' "$work/n9.log")
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "  the first run kept a part of $(mib "${part:-0}") when the server went"
show "UpdateNorv -update, the next run" "${again[@]}"
echo "  the next run: $(mib "$sent_again") of big.bin sent again (of $big_mib MiB)"
summary+=("$(printf '%-58s %6s  (no target)' "(10) $big_mib MiB cut at 90 %: MiB sent again" \
  "$(awk -v b="$sent_again" 'BEGIN { printf "%.1f", b / 1048576 }')")")
rm -rf "$work/j10" "$work/n9"
fi

# --- (11) a changed large file built from its old copy ---------------------------------------
if wanted 11; then

for tool in zsync zsyncmake; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
echo
# updated_client OLDJOB DIR NEWJOB: a client installed from OLDJOB's release that has run once
# against it (its digests cached, as on any machine the updater looks after), then pointed
# at NEWJOB's.
updated_client() {
  installed "$1" "$2"
  rm -rf "$work/state"/*
  (cd "$2" && "${updater_env[@]}" ./UpdateNorv -update >/dev/null 2>&1) || { echo "warming $2 failed" >&2; exit 1; }
  client_config "$3" "$2"
}

echo "== (11) one file of $delta_mib MiB, 4 MiB changed in the middle"
mkdir -p "$work/j11/publisher" "$work/j11old/publisher"
head -c "$((delta_mib * 1048576))" /dev/urandom > "$work/j11/old.bin"
cp "$work/j11/old.bin" "$work/j11/publisher/big.bin"
cp "$work/j11/old.bin" "$work/j11old/publisher/big.bin"
publish j11old
dd if=/dev/urandom of="$work/j11/publisher/big.bin" bs=1M count=4 seek=$((delta_mib / 2)) conv=notrunc status=none
publish j11
new11=$work/j11/RELESE/$version/big.bin
(cd "$work/j11" && zsyncmake -u "http://127.0.0.1:$port/j11/RELESE/$version/big.bin" -o big.zsync "$new11")
: > "$work/access.log"
upd=() zs=() rs=() rsf=()
for _ in $(seq 1 "$reps"); do
  updated_client j11old "$work/j11/client" j11
  : > "$work/access.log"
  run upd "$work/j11/client" "${updater_env[@]}" ./UpdateNorv -update
  bytes_upd=$(sent_bytes)
  cmp -s "$work/j11/client/big.bin" "$new11" || { echo "(11): big.bin differs" >&2; exit 1; }
  rm -f "$work/j11/zsync-out.bin"*
  run zs "$work/j11" zsync -q -i "$work/j11/old.bin" -o "$work/j11/zsync-out.bin" "http://127.0.0.1:$port/j11/big.zsync"
  bytes_zsync=$(sent_bytes)
  cmp -s "$work/j11/zsync-out.bin" "$new11" || { echo "(11): zsync's file differs" >&2; exit 1; }
  mkdir -p "$work/j11/rsync-out" && cp "$work/j11/old.bin" "$work/j11/rsync-out/big.bin"
  run rs "$work" rsync -a --stats "rsync://127.0.0.1:$rsync_port/w/j11/RELESE/$version/big.bin" "$work/j11/rsync-out/big.bin"
  bytes_rsync=$(awk '/Total bytes received/ { gsub(",", "", $4); print $4 }' "$work/run.out")
  # The same with the result flushed to the disk, as the updater always does.
  cp "$work/j11/old.bin" "$work/j11/rsync-out/big.bin"
  run rsf "$work" rsync -a --fsync "rsync://127.0.0.1:$rsync_port/w/j11/RELESE/$version/big.bin" "$work/j11/rsync-out/big.bin"
done
mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
show "UpdateNorv -update" "${upd[@]}"; show "zsync -i old" "${zs[@]}"; show "rsync -a (daemon)" "${rs[@]}"
show "rsync -a --fsync (daemon)" "${rsf[@]}"
echo "  bytes sent per run: UpdateNorv $(mib "$bytes_upd") (nginx), zsync $(mib "$bytes_zsync") (nginx), rsync $(mib "$bytes_rsync")"
line "(11) $delta_mib MiB, 4 MiB changed: bytes vs zsync" "$bytes_upd" "$bytes_zsync" 1.2
line "(11) $delta_mib MiB, 4 MiB changed vs rsync -a (w/o wait)" "$(minus_wait "$(median 1 "${upd[@]}")")" "$(median 1 "${rs[@]}")" 1.0
line "(11) $delta_mib MiB, 4 MiB changed vs rsync -a (with wait)" "$(median 1 "${upd[@]}")" "$(median 1 "${rs[@]}")" -
line "(11) $delta_mib MiB, 4 MiB changed vs rsync -a --fsync (w/o wait)" "$(minus_wait "$(median 1 "${upd[@]}")")" "$(median 1 "${rsf[@]}")" -
rm -rf "$work/j11" "$work/j11old"

echo
echo "== (11) one file of $insert_mib MiB, 1 KiB inserted near the start"
mkdir -p "$work/j11/publisher" "$work/j11/client"
head -c "$((insert_mib * 1048576))" /dev/urandom > "$work/j11/old.bin"
{ head -c 4096 "$work/j11/old.bin"; head -c 1024 /dev/urandom; tail -c +4097 "$work/j11/old.bin"; } > "$work/j11/publisher/big.bin"
publish j11
installed j11 "$work/j11/client"
cp "$exe" "$work/j11/client/UpdateNorv"
cp "$work/j11/old.bin" "$work/j11/client/big.bin"
rm -rf "$work/state"/*
: > "$work/access.log"
ins=()
run ins "$work/j11/client" "${updater_env[@]}" ./UpdateNorv -update
bytes_ins=$(sent_bytes)
cmp -s "$work/j11/client/big.bin" "$work/j11/RELESE/$version/big.bin" || { echo "(11): big.bin differs" >&2; exit 1; }
show "UpdateNorv -update" "${ins[@]}"
echo "  bytes sent: $(mib "$bytes_ins") of $insert_mib MiB"
line "(11) $insert_mib MiB, 1 KiB inserted: bytes / file" "$bytes_ins" "$((insert_mib * 1048576))" 0.02
rm -rf "$work/j11"
fi

echo
echo "== summary (wall-time ratios, medians of $reps runs; UpdateNorv / peer)"
printf '  %s\n' "${summary[@]}"
echo
if [ ${#missed[@]} -eq 0 ]; then
  echo "every target met"
else
  echo "targets missed:"
  printf '  %s\n' "${missed[@]}"
fi
