#!/usr/bin/env bash
# Cross-builds reciprocal_neon_check.cpp for aarch64 and runs it under qemu
# (.cpp keeps it out of the host test binary, which takes every .cc here).
# Usage: run_reciprocal_check.sh <source dir> <build dir>
# Exit 77 (skipped) when the cross compiler or qemu is not installed.
set -euo pipefail
src=$1
out=$2/aec_reciprocal_neon_check
if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then
  echo "aarch64 cross compiler or qemu-aarch64 missing: skipped"
  exit 77
fi
aarch64-linux-gnu-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror -I"$src/src" \
  "$src/tests/aec/cross/reciprocal_neon_check.cpp" "$src/src/aec/common/reciprocal.cc" -o "$out"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out"
