#!/usr/bin/env bash
# Installing UpdateNorv on Linux.
#   install_test.sh layout BUILD   cmake --install into a folder of its own: the program in
#                                  bin, its copyright and changelog in share/doc/updatenorv,
#                                  and nothing else (no menu entry, no icon)
#   install_test.sh deb BUILD      cpack -G DEB, then dpkg -i and dpkg -r on this machine;
#                                  skipped (77) unless root with dpkg, and when a copy of
#                                  the package is installed already (it is not ours to remove)
set -euo pipefail

mode=$1
build=$(cd "$2" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/norv-install-XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Checks the installed tree below `prefix`.
check_tree() {
  local prefix=$1
  [ -x "$prefix/bin/UpdateNorv" ] || fail "no executable $prefix/bin/UpdateNorv"
  local out
  out=$("$prefix/bin/UpdateNorv" -version) || fail "UpdateNorv -version failed"
  [ "$out" = "UpdateNorv $version" ] || fail "UpdateNorv -version printed '$out'"
  check_docs "$prefix/share/doc/updatenorv"
}

# The copyright and the changelog as Debian reads them.
check_docs() {
  local doc=$1
  [ -f "$doc/copyright" ] || fail "no $doc/copyright"
  [ "$(head -n1 "$doc/copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$doc/copyright is not in the machine-readable format"
  for field in "Upstream-Name: UpdateNorv" "Files: \\*" "Copyright: [0-9-]+ UpdateNorv authors" "License: .+"; do
    grep -qxE "$field" "$doc/copyright" || fail "$doc/copyright lacks '$field'"
  done
  [ -f "$doc/changelog.gz" ] || fail "no $doc/changelog.gz"
  # gzip -9n: no file name (flags 0), no time stamp, best compression (extra flags 2).
  local head
  head=$(od -An -tx1 -N10 "$doc/changelog.gz" | tr -d ' \n')
  [ "${head:0:18}" = 1f8b08000000000002 ] || fail "$doc/changelog.gz is not gzip -9n: $head"
  gzip -dc "$doc/changelog.gz" > "$work/changelog" || fail "$doc/changelog.gz does not decompress"
  # Its newest entry is this package's version.
  [[ "$(head -n1 "$work/changelog")" == "updatenorv ($version) "* ]] ||
    fail "the changelog's newest entry is not $version: $(head -n1 "$work/changelog")"
  if command -v dpkg-parsechangelog > /dev/null; then
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
      fail "dpkg-parsechangelog does not read version $version"
  fi
}

case $mode in
  layout)
    cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install"; }
    check_tree "$work/prefix"
    # Nothing else is installed: no test program, no library, no header, and no menu entry
    # (started from bin, the updater refuses bin as a program folder: it could only fail).
    extra=$(cd "$work/prefix" && find . -type f | grep -v -E '^\./bin/UpdateNorv$|^\./share/doc/updatenorv/(copyright|changelog\.gz)$' || true)
    [ -z "$extra" ] || fail "installed beyond the program: $extra"
    echo "install layout: ok"
    ;;
  deb)
    [ "$(id -u)" = 0 ] || { echo "not root: the package is not installed here"; exit 77; }
    command -v dpkg > /dev/null && command -v cpack > /dev/null || { echo "no dpkg or cpack"; exit 77; }
    if dpkg-query -W -f='${Status}' updatenorv 2>/dev/null | grep -q "ok installed"; then
      echo "updatenorv is installed already: left alone"; exit 77
    fi
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log") ||
      { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
    deb=$(ls "$work"/out/updatenorv_*.deb)
    echo "package: $(basename "$deb")"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqt6widgets6 libcurl4 libexpat1; do
      grep -q "$lib" <<< "$depends" || fail "Depends lacks $lib: $depends"
    done

    # What the package holds (no menu entry, no icon), before it goes near the system.
    contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$')
    [ "$contents" = "$(printf '%s\n' ./usr/bin/UpdateNorv ./usr/share/doc/updatenorv/changelog.gz ./usr/share/doc/updatenorv/copyright)" ] ||
      fail "the package holds other files: $contents"
    if command -v lintian > /dev/null; then
      lintian --no-tag-display-limit "$deb" || fail "lintian refuses $deb"
    fi

    trap 'dpkg -r updatenorv > /dev/null 2>&1 || true; cleanup' EXIT
    dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
    check_tree /usr
    [ "$(command -v UpdateNorv)" = /usr/bin/UpdateNorv ] || fail "UpdateNorv is not on the PATH"

    # Run from the PATH in a program's folder, the installed copy would take /usr/bin for its
    # program folder: it refuses every run but the version query, and touches nothing there.
    app=$work/app
    mkdir -p "$app"
    printf '[update]\r\nURL=http://127.0.0.1:1/\r\n' > "$app/updconf.ini"
    before=$(ls -l /usr/bin | md5sum)
    for args in "-update" "-genxml" "-mkver" "-mkrel" ""; do
      set +e
      err=$(cd "$app" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_STATE_HOME="$work/state" \
        UpdateNorv $args 2>&1 > /dev/null)
      code=$?
      set -e
      [ "$code" = 1 ] || fail "UpdateNorv $args from /usr/bin: exit code $code"
      grep -q "общей папки программ /usr/bin/" <<< "$err" || fail "UpdateNorv $args from /usr/bin said: $err"
    done
    [ "$(ls -l /usr/bin | md5sum)" = "$before" ] || fail "/usr/bin changed"
    # Not refused as a shared folder: it asks the server, which is not there (exit code 3).
    code=0
    (cd "$app" && env -u DISPLAY XDG_STATE_HOME="$work/state" UpdateNorv -getver /URL http://127.0.0.1:1/ 2> /dev/null) || code=$?
    [ "$code" = 3 ] || fail "-getver refused (exit code $code)"

    dpkg -r updatenorv > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
    left=$(ls -d /usr/bin/UpdateNorv /usr/share/doc/updatenorv 2>/dev/null || true)
    [ -z "$left" ] || fail "left after dpkg -r: $left"
    echo "Debian package: installed and removed"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
