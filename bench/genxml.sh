#!/usr/bin/env bash
# Whole-process timing of `UpdateNorv -genxml` against hashdeep and a find | xargs md5sum
# pipeline, on one tree of 20,000 files of 1 KiB..1 MiB (about 1.6 GiB) plus one 1 GiB
# file, with the page cache warm. Three runs of each, interleaved; the best wall time, the
# best CPU time (user + system, less disturbed by other load on the machine) and the largest
# peak RSS count.
#
#   bench/genxml.sh [tree folder]        default /tmp/norv-bench-tree
#   NORV_EXE=path/to/UpdateNorv          default <source>/build/UpdateNorv
#
# The tree is generated once (deterministic content from an AES-CTR stream of a fixed key)
# and reused while "<tree>.ready" says it is complete.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(realpath -m "${1:-/tmp/norv-bench-tree}")
exe=${NORV_EXE:-$here/../build/UpdateNorv}
runs=3
files=20000

for tool in hashdeep md5sum openssl python3 /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $exe ]] || { echo "no executable at $exe (set NORV_EXE)" >&2; exit 2; }

stream() {  # endless pseudo-random bytes, the same on every machine
  openssl enc -aes-128-ctr -nosalt -K 4e6f727642656e6368547265652d3031 \
    -iv 00000000000000000000000000000000 < /dev/zero 2> /dev/null
}

if [[ ! -f $tree.ready ]]; then
  echo "generating $tree ..."
  rm -rf "$tree"
  mkdir -p "$tree/big"
  # 20 x 10 folders of 100 files; sizes skewed towards the small end of 1 KiB..1 MiB.
  stream | python3 -c '
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20000)
src = sys.stdin.buffer
total = 0
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i // 1000), "s%02d" % (i // 100 % 10))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    size = int(1024 * 2 ** (10 * rng.random() ** 2))
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(src.read(size))
    total += size
print("%d files, %.2f GiB" % (count, total / 2**30))
' "$tree" "$files" || true  # python closes the endless stream early: SIGPIPE upstream
  stream | head -c $((1 << 30)) > "$tree/big/one-gib.bin" || true
  if [[ $(find "$tree" -name 'f*.bin' | wc -l) -ne $files ||
        $(stat -c %s "$tree/big/one-gib.bin") -ne $((1 << 30)) ]]; then
    echo "generation failed" >&2
    exit 1
  fi
  touch "$tree.ready"
fi

cp "$exe" "$tree/UpdateNorv"
cd "$tree"
rm -f UPDATE.XML
echo "warming the page cache ..."
find . -type f -print0 | xargs -0 cat > /dev/null
count=$(find . -type f | wc -l)
bytes=$(du -sb . | cut -f1)
echo "tree: $count files, $(awk -v b="$bytes" 'BEGIN{printf "%.2f GiB", b/2^30}'), $(nproc) cores, load $(cut -d" " -f1-3 /proc/loadavg)"

declare -A best cpu mem
lower() { [[ -z $2 ]] || awk -v a="$1" -v b="$2" 'BEGIN{exit !(a < b)}'; }
measure() {  # name, command...
  local name=$1 out wall user sys rss used
  shift
  out=$(mktemp)
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" > /dev/null
  read -r wall user sys rss < "$out"
  rm -f "$out" UPDATE.XML
  used=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')
  printf "  %-10s wall %6.2f s  cpu %6.2f s  rss %8d KiB\n" "$name" "$wall" "$used" "$rss"
  if lower "$wall" "${best[$name]:-}"; then best[$name]=$wall; fi
  if lower "$used" "${cpu[$name]:-}"; then cpu[$name]=$used; fi
  if [[ -z ${mem[$name]:-} ]] || (( rss > mem[$name] )); then mem[$name]=$rss; fi
}

for ((i = 1; i <= runs; i++)); do
  echo "run $i"
  measure UpdateNorv env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./UpdateNorv -genxml
  measure hashdeep hashdeep -r -c md5 .
  measure md5sum bash -c 'find . -type f -print0 | xargs -0 md5sum'
done

limit_kib=$((64 * 1024 + count))
awk -v u="${best[UpdateNorv]}" -v h="${best[hashdeep]}" -v m="${best[md5sum]}" \
    -v cu="${cpu[UpdateNorv]}" -v ch="${cpu[hashdeep]}" -v cm="${cpu[md5sum]}" \
    -v rss="${mem[UpdateNorv]}" -v limit="$limit_kib" 'BEGIN {
  printf "best wall: UpdateNorv %.2f s, hashdeep %.2f s, md5sum pipeline %.2f s\n", u, h, m
  printf "best cpu:  UpdateNorv %.2f s, hashdeep %.2f s, md5sum pipeline %.2f s\n", cu, ch, cm
  printf "UpdateNorv / hashdeep        %.2fx (target <= 0.65x) %s\n", u / h, (u / h <= 0.65 ? "met" : "MISSED")
  printf "UpdateNorv / md5sum pipeline %.2fx (target <= 0.60x) %s\n", u / m, (u / m <= 0.60 ? "met" : "MISSED")
  printf "UpdateNorv peak RSS %.1f MiB (target < %.1f MiB: 64 MiB + 1 KiB per file) %s\n", rss / 1024, limit / 1024, (rss < limit ? "met" : "MISSED")
}'
