#!/usr/bin/env bash
# Cross-builds nn_float_neon_check.cpp with the compact network's float-layer
# kernels for aarch64 and runs it under qemu (.cpp keeps it out of the host
# test binary).
# Usage: run_nn_float_check.sh <source dir> <build dir>
# Exit 77 (skipped) when the cross compiler or qemu is not installed.
set -euo pipefail
src=$1
out=$2/aec_nn_float_neon_check
if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then
  echo "aarch64 cross compiler or qemu-aarch64 missing: skipped"
  exit 77
fi
aarch64-linux-gnu-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror -I"$src/src" \
  "$src/tests/aec/nn/cross/nn_float_neon_check.cpp" "$src/src/aec/nn/nn_float_kernels.cc" \
  "$src/src/aec/nn/nn_float_kernels_neon.cc" "$src/src/aec/nn/nn_float_kernels_avx2.cc" \
  "$src/src/platform/cpu_features.cc" -o "$out"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out"
