#!/usr/bin/env bash
# Builds the Windows unit tests (x86-64) and runs them under Wine, in a Wine prefix of their
# own inside the build folder and on an Xvfb display for the window's tests:
#   1. the whole suite under the default locale (code pages 1252 / 437);
#   2. the code-page tests again under Russian (1251 / 866), with a ru_RU.UTF-8 locale
#      compiled into the build folder, so that Wine keeps UTF-8 for the host's file names;
#   3. end to end (scripts/e2e-windows.sh): publish, serve with nginx, update in the window.
# Arguments go to the first pass (e.g. --gtest_filter=XmlParse.*).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
root=${NORV_BUILD_ROOT:-$src}
build=$root/build-win64
jobs=${NORV_JOBS:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-x86_64.cmake" \
    -DNORV_BUILD_TESTS=ON
fi
cmake --build "$build" --target UpdateNorv norv_unit_tests -j "$jobs"

export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX ..."
  wineboot -i >/dev/null 2>&1
fi

locales=$build/locale
if [ ! -d "$locales/ru_RU.UTF-8" ]; then
  mkdir -p "$locales"
  localedef -i ru_RU -f UTF-8 "$locales/ru_RU.UTF-8"
fi

# Under Xvfb, so that the window can be created; a failing pass fails the script. Each pass
# waits for the prefix's server of the previous one to end: its desktop belongs to an X
# display that is gone.
run_tests() {
  wineserver -w
  (cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24" wine tests/norv_unit_tests.exe "$@")
}

failed=()
echo "== Unit tests"
LC_ALL=C.UTF-8 run_tests "$@" || failed+=("unit tests")

echo "== Code pages under ru_RU"
LOCPATH=$locales LC_ALL=ru_RU.UTF-8 run_tests --gtest_filter='CodePage*:UpdaterProcess*:SelfReplaceScript*' ||
  failed+=("code pages under ru_RU")

echo "== End to end: -mkrel, nginx, -update in the window"
bash "$src/scripts/e2e-windows.sh" "$build" || failed+=("end to end")

wineserver -w
if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "All Windows tests passed."
