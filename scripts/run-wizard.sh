#!/usr/bin/env bash
# Installs what is missing, builds, and starts the wizard.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build" -DBUILD_BENCH=OFF
exec "$top/build/wizard/quorindelvanth" "$@"
