#!/usr/bin/env bash
# Builds the compact network kernels and nn_dot_check.cc for aarch64 with the
# cross compiler and runs the check under qemu-user.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
aarch64-linux-gnu-g++ -std=c++17 -O2 -static -Wall -Wextra -Werror -I"$root/src" \
  "$root/tools/neon-check/nn_dot_check.cc" "$root/src/aec/nn/nn_kernels.cc" \
  "$root/src/aec/nn/nn_convert.cc" "$root/src/aec/nn/nn_layer_table.cc" -o "$out/nn_dot_check"
qemu-aarch64 "$out/nn_dot_check"
