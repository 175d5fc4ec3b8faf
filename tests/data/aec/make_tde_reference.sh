#!/usr/bin/env bash
# Remakes tde_linear_path_reference.txt from the x86 build's test binary:
#   bash tests/data/aec/make_tde_reference.sh [build dir]
# Only after a deliberate change of what the linear echo path computes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build}
REDEZUR_WRITE_TDE_REFERENCE="$here/tde_linear_path_reference.txt" \
  "$build/tests/aec/aec_tests" --gtest_filter='*TdeReferenceTest.*Native'
