#!/usr/bin/env bash
# The whole test suite: `ctest --preset P` for every preset. Natively the
# plain build, AddressSanitizer and ThreadSanitizer; then the MinGW builds
# for 64- and 32-bit Windows, whose tests run under Wine (tests/wine), the
# two widths side by side, each in a prefix of its own. Installs what it
# needs first. A failing test is named in its preset's summary; the exit
# status is non-zero when any preset failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
need_packages "${BUILD_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}" || exit 1
jobs=$(nproc)
failed=()
# The public OPOS control object beside the repository (a peer the Wine lane
# tests against, never part of the tree); without it those tests say why
# they are skipped.
if [ -z "${KEYLOCK_OPOS_CCO_DIR:-}" ] && [ -d ../shared/peers/opos-cco ]; then
  KEYLOCK_OPOS_CCO_DIR=$(cd ../shared/peers/opos-cco && pwd)
  export KEYLOCK_OPOS_CCO_DIR
fi

build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs" >/dev/null
}

for preset in default asan tsan; do
  echo "=== $preset ==="
  if ! build "$preset"; then
    failed+=("$preset (build)")
    continue
  fi
  ctest --preset "$preset" -j "$((jobs > 4 ? jobs : 4))" || failed+=("$preset")
done

# Both Windows builds first, then their tests at the same time: under Wine
# they mostly wait (timers, the wineserver), and each width keeps to its own
# prefix. Each one's output is shown once it is done.
# mingw32 first: the x64 MSI carries the 32-bit module of out/windows/x86.
wine=()
for preset in mingw32 mingw64; do
  echo "=== $preset: build ==="
  if build "$preset"; then wine+=("$preset"); else failed+=("$preset (build)"); fi
done
declare -A pid
for preset in "${wine[@]}"; do
  ctest --preset "$preset" >"build/$preset/ctest.log" 2>&1 &
  pid[$preset]=$!
done
for preset in "${wine[@]}"; do
  wait "${pid[$preset]}"
  status=$?
  echo "=== $preset: tests under Wine ==="
  cat "build/$preset/ctest.log"
  [ "$status" -eq 0 ] || failed+=("$preset")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all presets passed: default asan tsan mingw64 mingw32"
echo "release artefacts: out/windows/x64 and out/windows/x86, the MSI packages in out/windows"
