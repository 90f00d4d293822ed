#!/usr/bin/env bash
# The whole test suite: native (plain, AddressSanitizer, ThreadSanitizer),
# the MinGW cross-builds for 64- and 32-bit Windows, and the Wine lane.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64 g++-mingw-w64-i686
jobs=$(nproc)

run_native() {
  local preset=$1
  echo "=== native: $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  ctest --preset "$preset" -j "$((jobs > 4 ? jobs : 4))"
}

for preset in default asan tsan; do
  run_native "$preset"
done

for width in 64 32; do
  echo "=== cross-build: mingw$width ==="
  cmake --preset "mingw$width" >/dev/null
  cmake --build --preset "mingw$width" -j "$jobs" >/dev/null
  echo "mingw$width: built"
done

if [ -x scripts/wine-lane.sh ]; then
  scripts/wine-lane.sh
fi
