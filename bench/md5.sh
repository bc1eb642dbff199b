#!/usr/bin/env bash
# MD5 throughput, in two comparisons:
#   1. MD5Update over a 64 MiB buffer against OpenSSL's MD5 (Google Benchmark, CPU time,
#      best of interleaved repetitions);
#   2. MD5File of a 1 GiB file in the page cache against md5sum of the same file, as whole
#      processes, best of 3 interleaved runs each; wall time and CPU time (user + system,
#      less disturbed by other load on the machine). The digests must agree.
# Also shows what the read size alone is worth on that file (4 KiB against 64 KiB reads).
#
#   bench/md5.sh [build folder]        default <source>/build-bench (Release)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-bench}")
runs=3

for tool in cmake md5sum awk head; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 2; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" --target md5_bench -j2 > /dev/null
bench=$build/bench/md5_bench

echo "== MD5Update, 64 MiB buffer"
"$bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  | tee "$build/md5_bench.txt"
grep -q "throughput ratio" "$build/md5_bench.txt" || { echo "no ratio measured" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-md5-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file=$work/1gib.bin
echo
echo "== MD5File, 1 GiB file in the page cache"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null
cat "$file" > /dev/null

# timed <out-file> <command...>: runs the command, stdout to <out-file>; prints "wall cpu".
timed() {
  local out=$1 t
  shift
  t=$( { TIMEFORMAT='%R %U %S'; time "$@" > "$out" 2> "$work/err"; } 2>&1 ) || {
    cat "$work/err" >&2
    exit 1
  }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<< "$t"
}

best_wall() { sort -n -k1,1 "$1" | head -1 | awk '{ print $1 }'; }
best_cpu() { sort -n -k2,2 "$1" | head -1 | awk '{ print $2 }'; }
mbps() { awk -v s="$1" 'BEGIN { printf "%.1f", 1073741824 / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # throughput a/b = time b/a

: > "$work/ours.t"
: > "$work/md5sum.t"
for ((i = 0; i < runs; ++i)); do
  timed "$work/ours.out" "$bench" --file "$file" >> "$work/ours.t"
  timed "$work/md5sum.out" md5sum "$file" >> "$work/md5sum.t"
done
ours_digest=$(awk '{ print tolower($1) }' "$work/ours.out")
md5sum_digest=$(awk '{ print tolower($1) }' "$work/md5sum.out")
if [[ $ours_digest != "$md5sum_digest" ]]; then
  echo "digests differ: ours $ours_digest, md5sum $md5sum_digest" >&2
  exit 1
fi
echo "digest: $ours_digest (both)"

ow=$(best_wall "$work/ours.t"); oc=$(best_cpu "$work/ours.t")
mw=$(best_wall "$work/md5sum.t"); mc=$(best_cpu "$work/md5sum.t")
echo "wall: ours $(mbps "$ow") MB/s (${ow} s), md5sum $(mbps "$mw") MB/s (${mw} s)"
echo "CPU:  ours $(mbps "$oc") MB/s (${oc} s), md5sum $(mbps "$mc") MB/s (${mc} s)"
echo "MD5File throughput ratio (ours/md5sum), wall: $(ratio "$ow" "$mw"), CPU: $(ratio "$oc" "$mc")"

echo
echo "== Read size alone, same file (the MD5Stream loop, CPU time, best of $runs)"
: > "$work/r4k.t"
: > "$work/r64k.t"
for ((i = 0; i < runs; ++i)); do
  "$bench" --reads 4096 "$file" | awk '{ print $2, $3 }' >> "$work/r4k.t"
  "$bench" --reads 65536 "$file" | awk '{ print $2, $3 }' >> "$work/r64k.t"
done
c4=$(best_cpu "$work/r4k.t"); c64=$(best_cpu "$work/r64k.t")
echo "4 KiB reads $(mbps "$c4") MB/s, 64 KiB reads $(mbps "$c64") MB/s, ratio (64 KiB/4 KiB): $(ratio "$c64" "$c4")"
