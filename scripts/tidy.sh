#!/usr/bin/env bash
# clang-tidy over the project's sources (a developer tool, not a CI gate).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja >/dev/null
find src -name '*.cc' -print0 | xargs -0 -n 8 -P "$(nproc)" clang-tidy -p build --quiet "$@"
