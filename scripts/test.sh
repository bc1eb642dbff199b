#!/usr/bin/env bash
# Installs the dependencies (when run as root), builds everything and runs every test:
# the Linux build with ctest, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi

echo "== Linux: build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")

echo "== Fuzzing: each parser briefly, from the fixtures and the kept crash inputs"
bash fuzz/run.sh 20

echo "== Windows: cross-build, then the tests under Wine"
bash scripts/build-windows.sh
bash scripts/test-windows.sh
