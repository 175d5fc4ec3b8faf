#!/usr/bin/env bash
# Runs every fuzz target built in the given directory for a short while.
set -euo pipefail
dir=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
shopt -s nullglob
targets=("$dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets built"
  exit 0
fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz-smoke: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 "$work" >"$work.log" 2>&1 || {
    tail -n 50 "$work.log"; echo "fuzz-smoke: $name failed"; exit 1; }
  rm -rf "$work" "$work.log"
done
echo "fuzz-smoke: all targets ran clean"
