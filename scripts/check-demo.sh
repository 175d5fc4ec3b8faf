#!/usr/bin/env bash
# The README's first command as CI runs it: scripts/run-demo.sh with the
# given arguments, then checks that the conversation really happened (the
# reply WAV holds audio; with --duplex, the echo reduction was measured).
#   scripts/check-demo.sh [--tap | --duplex]
set -euo pipefail
cd "$(dirname "$0")/.."

stage_mode=demo
source scripts/stage-time.sh

log=$(mktemp)
trap 'rm -f "$log" "$stage_times"' EXIT
run="run-demo.sh${*:+ $*}"
fail() {
  echo "check-demo: $run: $*" >&2
  exit 1
}
bash scripts/run-demo.sh "$@" 2>&1 | tee "$log" || fail "failed"
reply=build/demo/reply.wav
[ -s "$reply" ] || fail "no $reply"
samples=$(soxi -s "$reply" 2>/dev/null || echo 0)
[ "$samples" -gt 0 ] || fail "$reply holds no audio"
stage=push
for a in "$@"; do
  if [ "$a" = --duplex ]; then
    stage=duplex
    grep -q '^echo reduction on the far-end-only stretch .* dB (detector signal), .* dB (recognition signal)$' "$log" ||
      fail "no echo reduction line"
    [ -s build/demo/uplink.wav ] || fail "no build/demo/uplink.wav"
  fi
  if [ "$a" = --tap ]; then stage=tap; fi
done
echo "check-demo: $run: the reply holds $samples samples"
stage_done "$stage"
