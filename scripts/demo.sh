#!/usr/bin/env bash
# The product's main job: build the service object and watch a virtual key
# turn reach a control object as status updates.
#   scripts/demo.sh          scripted tour: lock, normal, supervisor
#   scripts/demo.sh watch    keep watching; turn the key from another shell
#                            with build/native/bin/keylock turn ...
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
need_packages "${BUILD_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target keylock KeylockSO >/dev/null
tool=build/native/bin/keylock
"$tool" register --device Keylock >/dev/null
exec "$tool" "${1:-demo}" "${@:2}"
