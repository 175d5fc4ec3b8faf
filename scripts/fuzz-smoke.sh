#!/usr/bin/env bash
# Runs every fuzz target built in the given directory for a short while,
# JOBS (default: the number of cores) targets at a time, each on its own core
# for the full FUZZ_SECONDS. Each target has a fixed seed (from its name), so
# a run repeats the same inputs in the same order; a finding is written to
# FUZZ_ARTIFACTS (default: a folder under the system's temporary folder),
# never into the checkout.
set -euo pipefail
dir=${1:-build-asan}
seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
shopt -s nullglob
targets=()
for t in "$dir"/fuzz/fuzz_*; do
  [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets built"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=${FUZZ_ARTIFACTS:-${TMPDIR:-/tmp}/redezur-fuzz-artifacts}
mkdir -p "$artifacts"

# One target: its seed corpus copied to a scratch folder, its log kept.
run_one() {
  local t=$1 name corpus seed
  name=$(basename "$t")
  corpus="fuzz/corpus/${name#fuzz_}"
  seed=$(printf '%s' "$name" | cksum | cut -d' ' -f1)
  mkdir -p "$work/$name"
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work/$name"/; fi
  # A hang or a runaway allocation is a finding, not a slow run.
  "$t" -seed="$seed" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -timeout=20 -artifact_prefix="$artifacts/$name-" "$work/$name" >"$work/$name.log" 2>&1
}

declare -A running=()
failed=()
# Collects one finished target; a failure is remembered and its log shown.
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -ne 0 ]; then
    tail -n 50 "$work/$name.log"
    echo "fuzz-smoke: $name failed (its input is in $artifacts)"
    failed+=("$name")
  fi
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  echo "fuzz-smoke: $(basename "$t") for ${seconds}s"
  run_one "$t" &
  running[$!]=$(basename "$t")
done
while [ ${#running[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz-smoke: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz-smoke: all ${#targets[@]} targets ran clean"
