#!/usr/bin/env bash
# Runs .ci/run and prints the time of each stage, so a change that slows CI
# shows which stage grew. Cold: scripts/ci-time.sh --cold (empties the build
# folders and uses a fresh compiler cache).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --cold ]; then
  rm -rf build build-asan build-tsan build-aarch64
  CCACHE_DIR=$(mktemp -d)
  export CCACHE_DIR
  trap 'rm -rf "$CCACHE_DIR"' EXIT
fi
REDEZUR_CI_TIMES=$(mktemp)
export REDEZUR_CI_TIMES
start=$(date +%s.%N)
status=0
bash .ci/run || status=$?
end=$(date +%s.%N)
echo "== CI stages (nproc=$(nproc))"
cat "$REDEZUR_CI_TIMES"
# The CPU sum over 2 is the least a 2-core machine needs for the whole run.
printf 'time: all     total     %7.1f s  cpu %7.1f s\n' "$(echo "$end - $start" | bc)" \
  "$(awk '{ n += $(NF - 1) } END { print n }' "$REDEZUR_CI_TIMES")"
rm -f "$REDEZUR_CI_TIMES"
exit $status
