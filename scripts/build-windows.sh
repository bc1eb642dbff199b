#!/usr/bin/env bash
# Cross-compiles UpdateNorv.exe for Windows with mingw-w64: x86-64 into build-win64 and
# 32-bit x86 into build-win32 (beside the source folder unless NORV_BUILD_ROOT says
# otherwise), checks that the executables import nothing but system DLLs, packs each into a
# zip with a sample updconf.ini (build-<arch>/package/), and prints their sizes. Extra
# arguments go to the configure step of both (e.g. -DCMAKE_BUILD_TYPE=Debug).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
root=${NORV_BUILD_ROOT:-$src}
jobs=${NORV_JOBS:-2}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# DLLs every Windows has; a static build must need nothing else (no libstdc++, libgcc,
# libwinpthread beside the executable).
system_dlls='^(kernel32|user32|gdi32|comctl32|shell32|shlwapi|ole32|oleaut32|uxtheme|winhttp|version|advapi32|msvcrt|ws2_32|bcrypt)\.dll$'

for arch in win64 win32; do
  case $arch in
    win64) toolchain=mingw-x86_64; objdump=x86_64-w64-mingw32-objdump; tests=ON ;;
    win32) toolchain=mingw-i686; objdump=i686-w64-mingw32-objdump; tests=OFF ;;
  esac
  build=$root/build-$arch
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain.cmake" \
      -DNORV_BUILD_TESTS=$tests "$@"
  elif [ $# -gt 0 ]; then
    cmake "$build" "$@"
  fi
  cmake --build "$build" --target UpdateNorv -j "$jobs"

  exe=$build/UpdateNorv.exe
  foreign=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -v -E "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "$exe imports DLLs that Windows does not have:" >&2
    echo "$foreign" >&2
    exit 1
  fi

  # The zip for users: the executable and a sample updconf.ini, nothing else.
  (cd "$build" && cpack -G ZIP --config CPackConfig.cmake -B "$build/package" > /dev/null)
  zip=$(ls "$build"/package/UpdateNorv-*-$arch.zip)
  content=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | sort | tr '\n' ' ')
  if [ "$content" != "UpdateNorv.exe updconf.ini " ]; then
    echo "$zip holds: $content" >&2
    exit 1
  fi
done

for arch in win64 win32; do
  exe=$root/build-$arch/UpdateNorv.exe
  printf '%-6s %s  %s bytes\n' "$arch" "$exe" "$(stat -c %s "$exe")"
  printf '%-6s %s\n' "" "$(ls "$root"/build-$arch/package/UpdateNorv-*-$arch.zip)"
done
