#!/usr/bin/env bash
# Builds everything and runs the example host's conversation against the
# local simulated dialog service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "run-demo: the example conversation is not there yet (no conversation engine is built)." >&2
exit 1
