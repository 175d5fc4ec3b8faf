#!/usr/bin/env bash
# Remakes integer_kernel_digests.txt from the x86 build's test binary:
#   bash tests/data/common/engine_core/am/xnn_net/make_integer_kernel_digests.sh [build dir]
# Only after a deliberate change of the integer kernels' arithmetic; the
# digests must then still match under qemu (scripts/aarch64-check.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../../../../build}
REDEZUR_WRITE_XNN_DIGESTS="$here/integer_kernel_digests.txt" \
  "$build/tests/common/engine_core/am/xnn_net/ec_xnn_net_tests" \
  --gtest_filter='IntegerKernelDigest.*'
