#!/usr/bin/env bash
# Installs what is missing, builds the wizard, and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)" --target quorindelvanth
exec "$top/build/wizard/quorindelvanth" "$@"
