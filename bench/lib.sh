# Helpers shared by the benchmark scripts (bench/perf.sh, bench/update.sh), sourced after
# they have set: work (data folder), exe, main_app, version, updater_env, port.

# gen_files DIR COUNT MIN MAX SEED: COUNT files of random bytes, sizes log-uniform in
# [MIN, MAX], 100 files a folder; prints the total bytes.
gen_files() {
  python3 - "$@" <<'PY'
import math, os, random, sys
root, count, lo, hi, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rnd = random.Random(seed)
pool = os.urandom(2 * hi + 64)  # slices of one random pool: cheap, and no two files alike
total = 0
for i in range(count):
    size = int(math.exp(rnd.uniform(math.log(lo), math.log(hi)))) if hi > lo else lo
    folder = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    start = rnd.randrange(0, len(pool) - size)
    with open(os.path.join(folder, "f%06d.bin" % i), "wb") as f:
        f.write(i.to_bytes(8, "little") + pool[start:start + size - 8] if size >= 8 else pool[:size])
    total += size
print(total)
PY
}

# publish JOB: $work/JOB/publisher (updater, main application, files/) into $work/JOB/RELESE.
publish() {
  local dir=$work/$1
  mkdir -p "$dir/RELESE"
  cp "$exe" "$dir/publisher/UpdateNorv"
  cp "$main_app" "$dir/publisher/Tamrik.exe"
  (cd "$dir/publisher" && "${updater_env[@]}" ./UpdateNorv -mkrel)
  [ -f "$dir/RELESE/$version/UPDATE.XML" ] || { echo "publishing $1 failed" >&2; exit 1; }
}

# client_config JOB DIR [PORT]: updconf.ini pointing at JOB's release root, itself excluded.
client_config() {
  printf '[update]\r\nURL=http://127.0.0.1:%s/%s/RELESE/\r\n[excludes]\r\n1=updconf.ini\r\n' \
    "${3:-$port}" "$1" > "$2/updconf.ini"
}
