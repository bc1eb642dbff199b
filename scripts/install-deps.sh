#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh Debian machine.
# Idempotent: packages already present are skipped by apt-get. Run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake make ninja-build pkg-config binutils
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # Qt's own texts (the message boxes' standard buttons) in Russian
  qt6-translations-l10n
  libcurl4-openssl-dev libexpat1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  nginx-light varnish xvfb xauth x11-apps x11-utils imagemagick hashdeep time python3 curl locales rsync strace zsync
  fonts-dejavu-core
  # fuzzing: clang with libFuzzer and the sanitizers
  clang libclang-rt-14-dev
  # Windows target: cross compilers, resource compiler and Wine (64-bit only)
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine64
  # Wine's own fonts (Tahoma, and Marlett for the title bar's buttons)
  fonts-wine
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
