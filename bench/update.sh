#!/usr/bin/env bash
# Whole-process figures of the update client against nginx on 127.0.0.1, each set against
# a reference that does the least the same job needs:
#
#   (a) 5,000 files of mixed sizes (1 KiB .. 1 MiB, log-uniform) into an empty installation:
#       UpdateNorv -update  vs  one curl process fetching the same URLs (connection reuse)
#   (b) an installation identical to a 20,000-file release:
#       UpdateNorv -update  vs  UpdateNorv -genxml on the same folder
#   (c) one 1 GiB file:  UpdateNorv -update  vs  curl
#   (d) peak memory (maximum resident set) of a no-change run over 100,000 entries
#
#   bench/update.sh [--quick] [--reps N] [--only a,b,c,d] [--keep]
#
# --quick shrinks every case (a smoke run); --only runs the cases named; --keep leaves the
# work folder with every case's data. Wall times are the figures; the processor time of the
# measured process (user + system) is printed beside them, as it moves less when other work
# shares the machine. NORV_EXE names the
# UpdateNorv to measure (default: build/UpdateNorv, built when missing); BENCH_DIR the folder
# for the data (default: the temporary folder; the full run needs about 8 GB).
# The -update figures include the fixed 600 ms wait before the run; the ratios are printed
# with and without it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
quick=0
reps=3
keep=0
only=a,b,c,d
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "usage: $0 [--quick] [--reps N] [--only a,b,c,d] [--keep]" >&2; exit 2 ;;
  esac
  shift
done
wanted() { [[ ",$only," == *",$1,"* ]]; }

if [ $quick = 1 ]; then
  a_files=500; b_files=2000; c_mib=64; d_files=10000
else
  a_files=5000; b_files=20000; c_mib=1024; d_files=100000
fi
wait_s=0.6

for tool in nginx curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing: $tool" >&2; exit 1; }
done

exe=${NORV_EXE:-$repo/build/UpdateNorv}
if [ ! -x "$exe" ]; then
  echo "== building UpdateNorv (Release) into build/"
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$repo/build" --target UpdateNorv -j"$(nproc)" >/dev/null
  exe=$repo/build/UpdateNorv
fi
main_app=$repo/tests/fixtures/pe/version-pe32.exe  # FileVersion 2.5.0.17: names the release
version=2.5.0.17

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/norv-bench-XXXXXX")
source "$repo/scripts/lib/nginx.sh"
cleanup() {
  nginx_stop
  if [ $keep = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The client runs without a display (console view), with its own temporary folder and no
# proxy between it and 127.0.0.1.
mkdir -p "$work/tmp"
updater_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u http_proxy -u HTTP_PROXY
             -u all_proxy -u ALL_PROXY "TMPDIR=$work/tmp")

# --- nginx over the whole work folder: each case publishes into its own RELESE below it ----

nginx_start "$work" "$work/nginx" off || exit 1
port=$nginx_port

# --- helpers ---------------------------------------------------------------------------------

source "$repo/bench/lib.sh"

# seconds: "wall cpu" of one command (cpu: user + system of the command and its children),
# output discarded.
seconds() {
  /usr/bin/time -f '%e %U %S' -o "$work/time.out" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$work/time.out"
}

# median FIELD "wall cpu"...: the median of one field (1 wall, 2 cpu).
median() {
  local field=$1
  shift
  printf '%s\n' "$@" | awk -v f="$field" '{ print $f }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
minus_wait() { awk -v a="$1" -v w="$wait_s" 'BEGIN { printf "%.3f", a - w }'; }

verdict() {  # value op target
  awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN { ok = (op == "<=") ? v <= t : v < t; print ok ? "met" : "MISSED" }'
}

declare -a summary

# report_ratio LABEL TARGET: from the arrays upd and ref of "wall cpu" pairs.
report_ratio() {
  local uw uc rw rc with without cpu
  uw=$(median 1 "${upd[@]}"); uc=$(median 2 "${upd[@]}")
  rw=$(median 1 "${ref[@]}"); rc=$(median 2 "${ref[@]}")
  with=$(ratio "$uw" "$rw")
  without=$(ratio "$(minus_wait "$uw")" "$rw")
  cpu=$(ratio "$uc" "$rc")
  printf '  %-36s wall %7ss  cpu %7ss   (medians of %s)\n' "UpdateNorv -update" "$uw" "$uc" "$reps"
  printf '  %-36s wall %7ss  cpu %7ss\n' "$ref_label" "$rw" "$rc"
  printf '  wall ratio %s incl. the 600 ms wait, %s without it (target <= %s: %s); cpu ratio %s\n' \
    "$with" "$without" "$2" "$(verdict "$without" "<=" "$2")" "$cpu"
  summary+=("$(printf '%-36s %6s %6s %6s   <= %-5s %s' "$1" "$with" "$without" "$cpu" "$2" "$(verdict "$without" "<=" "$2")")")
}

echo "UpdateNorv: $exe"
echo "work folder: $work, nginx on 127.0.0.1:$port, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- (a) 5,000 files into an empty installation --------------------------------------------

if wanted a; then
echo
echo "== (a) $a_files files, 1 KiB .. 1 MiB, into an empty installation"
mkdir -p "$work/a/publisher"
bytes=$(gen_files "$work/a/publisher/files" "$a_files" 1024 1048576 1)
echo "  release: $a_files files + 2, $(awk -v b="$bytes" 'BEGIN { printf "%.0f MiB", b / 1048576 }')"
publish a

# The same requests the run makes: the descriptor, the manifest, then every file.
{
  echo "url = \"http://127.0.0.1:$port/a/RELESE/VERSION.XML\""
  echo "output = \"$work/a/curl-out/VERSION.XML\""
  echo "url = \"http://127.0.0.1:$port/a/RELESE/$version/UPDATE.XML\""
  echo "output = \"$work/a/curl-out/UPDATE.XML\""
  (cd "$work/a/RELESE/$version" && find . -type f ! -name UPDATE.XML | sed 's|^\./||') | while read -r f; do
    echo "url = \"http://127.0.0.1:$port/a/RELESE/$version/$f\""
    echo "output = \"$work/a/curl-out/$f\""
  done
} > "$work/a/curl.cfg"

fresh_client_a() {
  rm -rf "$work/a/client" "$work/a/curl-out"
  mkdir -p "$work/a/client"
  cp "$exe" "$work/a/client/UpdateNorv"
  client_config a "$work/a/client"
}
upd=(); ref=()
for _ in $(seq 1 "$reps"); do
  fresh_client_a
  upd+=("$(cd "$work/a/client" && seconds "${updater_env[@]}" ./UpdateNorv -update)")
  ref+=("$(seconds curl -sS --fail --create-dirs -K "$work/a/curl.cfg")")
done
# The run must have produced the release, or its time means nothing.
diff -rq -x UPDATE.XML -x updconf.ini "$work/a/RELESE/$version" "$work/a/client" >/dev/null ||
  { echo "(a): the installation differs from the release" >&2; exit 1; }
ref_label="curl -K (one process, same URLs)"
report_ratio "(a) $a_files files vs curl -K" 1.15
rm -rf "$work/a/curl-out"
[ $keep = 1 ] || rm -rf "$work/a"
fi

# --- (b) an installation identical to a 20,000-file release ---------------------------------

if wanted b; then
echo
echo "== (b) no-change run over $b_files files vs -genxml of the same folder"
mkdir -p "$work/b/publisher"
bytes=$(gen_files "$work/b/publisher/files" "$b_files" 1024 65536 2)
echo "  release: $b_files files + 2, $(awk -v b="$bytes" 'BEGIN { printf "%.0f MiB", b / 1048576 }')"
publish b
# Hard links: the same content without a second copy; a no-change run writes nothing.
cp -al "$work/b/RELESE/$version" "$work/b/client"
rm -f "$work/b/client/UPDATE.XML"
client_config b "$work/b/client"
snapshot_before=$(cd "$work/b/client" && find . -type f -printf '%p %s %T@\n' | sort | md5sum)
upd=(); ref=()
for _ in $(seq 1 "$reps"); do
  upd+=("$(cd "$work/b/client" && seconds "${updater_env[@]}" ./UpdateNorv -update)")
  ref+=("$(cd "$work/b/client" && seconds "${updater_env[@]}" ./UpdateNorv -genxml)")
  rm -f "$work/b/client/UPDATE.XML"
done
[ "$(cd "$work/b/client" && find . -type f -printf '%p %s %T@\n' | sort | md5sum)" = "$snapshot_before" ] ||
  { echo "(b): the no-change run changed the installation" >&2; exit 1; }
ref_label="UpdateNorv -genxml"
report_ratio "(b) $b_files unchanged vs -genxml" 1.15
[ $keep = 1 ] || rm -rf "$work/b"
fi

# --- (c) one 1 GiB file --------------------------------------------------------------------

if wanted c; then
echo
echo "== (c) one file of $c_mib MiB"
mkdir -p "$work/c/publisher"
head -c "$((c_mib * 1048576))" /dev/urandom > "$work/c/publisher/big.bin"
publish c
fresh_client_c() {
  rm -rf "$work/c/client" "$work/c/curl-out"
  mkdir -p "$work/c/client" "$work/c/curl-out"
  cp "$exe" "$work/c/client/UpdateNorv"
  client_config c "$work/c/client"
}
upd=(); ref=(); ref_md5=()
for _ in $(seq 1 "$reps"); do
  fresh_client_c
  upd+=("$(cd "$work/c/client" && seconds "${updater_env[@]}" ./UpdateNorv -update)")
  ref+=("$(seconds curl -sS --fail -o "$work/c/curl-out/big.bin" "http://127.0.0.1:$port/c/RELESE/$version/big.bin")")
  ref_md5+=("$(seconds sh -c "curl -sS --fail 'http://127.0.0.1:$port/c/RELESE/$version/big.bin' | tee '$work/c/curl-out/big2.bin' | md5sum")")
done
cmp -s "$work/c/client/big.bin" "$work/c/publisher/big.bin" || { echo "(c): big.bin differs" >&2; exit 1; }
ref_label="curl -o"
report_ratio "(c) $c_mib MiB file vs curl" 1.1
echo "  for comparison, curl | tee | md5sum (fetch, store and digest): wall $(median 1 "${ref_md5[@]}")s"
[ $keep = 1 ] || rm -rf "$work/c"
fi

# --- (d) peak memory of a no-change run over 100,000 entries ---------------------------------

if wanted d; then
echo
echo "== (d) peak memory, no-change run over $d_files files"
mkdir -p "$work/d/publisher"
gen_files "$work/d/publisher/files" "$d_files" 16 256 4 >/dev/null
publish d
cp -al "$work/d/RELESE/$version" "$work/d/client"
rm -f "$work/d/client/UPDATE.XML"
client_config d "$work/d/client"
(cd "$work/d/client" && "${updater_env[@]}" /usr/bin/time -f '%M %e' -o "$work/d/time" ./UpdateNorv -update > "$work/d/log")
tail -n 1 "$work/d/log" | grep -qx 'Удаление файлов' || { echo "(d): unexpected log" >&2; cat "$work/d/log" >&2; exit 1; }
read -r kib secs < "$work/d/time"
mib=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
echo "  maximum resident set: $mib MiB (target < 200 MiB: $(verdict "$mib" "<" 200)), wall ${secs}s"
summary+=("$(printf '%-36s %6s MiB               < 200   %s' "(d) $d_files entries, peak RSS" "$mib" "$(verdict "$mib" "<" 200)")")
[ $keep = 1 ] || rm -rf "$work/d"
fi

echo
echo "== summary (wall ratios with and without the 600 ms wait, cpu ratio)"
printf '  %s\n' "${summary[@]}"
