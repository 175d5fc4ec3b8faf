#!/usr/bin/env bash
# Runs every fuzz target built in the given directory for a short while,
# JOBS (default: the number of cores) targets at a time, each on its own core
# for the full FUZZ_SECONDS.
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

# One target: its seed corpus copied to a scratch folder, its log kept.
run_one() {
  local t=$1 name corpus
  name=$(basename "$t")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/
  # A hang or a runaway allocation is a finding, not a slow run.
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=20 \
    "$work/$name" >"$work/$name.log" 2>&1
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
    echo "fuzz-smoke: $name failed"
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
