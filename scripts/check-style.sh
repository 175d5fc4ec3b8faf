#!/usr/bin/env bash
# The checks that need no build: clang-format on every C/C++ file of the
# tree, each header's include guard against its path, and the include rules
# of the library table (read from a configured build directory, made here
# when missing).
#   scripts/check-style.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
stage_mode=style
source scripts/stage-time.sh

mapfile -t files < <(git ls-files '*.cc' '*.h' '*.c')
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-style: clang-format would change the files above (run clang-format -i on them)" >&2
  exit 1
fi
echo "check-style: ${#files[@]} files clang-format clean"
python3 scripts/check_guards.py

[ -f "$dir/layout_rules.txt" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
python3 scripts/check_includes.py --rules "$dir/layout_rules.txt" --graph
stage_done check
