#!/usr/bin/env bash
# Builds the fuzzing harnesses (clang, libFuzzer, ASan + UBSan) into build-fuzz and runs each
# for a bounded time:  bash fuzz/run.sh [seconds-per-target] [target ...]
# Each target starts from the test fixtures (its seeds) and from fuzz/regressions/<target>,
# where an input that once crashed is kept, so every run replays it first. New inputs go to
# build-fuzz/corpus/<target>; a crash leaves crash-* in build-fuzz/artifacts/<target> and
# fails the script: copy it into fuzz/regressions/<target> (and a test) once it is fixed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=${NORV_FUZZ_BUILD:-$src/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(xml_document ini_file pe_version names server_manifest block_index)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX=${CXX_FUZZ:-clang++} cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${NORV_JOBS:-2}" >/dev/null

fixtures=$src/tests/fixtures
seeds_of() {
  case $1 in
    xml_document | server_manifest) echo "$fixtures/xml" ;;
    ini_file) echo "$fixtures/ini" ;;
    pe_version) echo "$fixtures/pe" ;;
    names) echo "$here/seeds/names" ;;
    block_index) echo "$here/seeds/block_index" ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  dirs=("$corpus" "$(seeds_of "$target")")
  [ -d "$here/regressions/$target" ] && dirs+=("$here/regressions/$target")
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" \
      >"$build/fuzz_$target.log" 2>&1; then
    failed+=("$target")
    tail -n 40 "$build/fuzz_$target.log" >&2
  else
    grep -E "^stat::number_of_executed_units" "$build/fuzz_$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
