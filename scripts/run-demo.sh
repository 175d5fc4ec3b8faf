#!/usr/bin/env bash
# Builds the library and the example host and runs the host's conversation
# against the local simulated dialog service (tools/dialog-sim) over wss://,
# with a test CA made on the spot. Extra arguments go to the host (e.g. --tap).
#   scripts/run-demo.sh [--tap | --duplex]
# JOBS caps the compile jobs (default: the cores).
# --duplex: a mix-duplex conversation through the library's own echo
# canceller and voice detector, with the starter workspace
# (tools/workspace/make_workspace.py): the service's greeting echoes in a
# simulated room while the user barges in; the uplink is kept as a WAV.
set -eEuo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Whatever fails, the last line says at which step.
step="installing the packages"
trap 'echo "run-demo: failed while $step" >&2' ERR
source scripts/configure.sh

# The same configuration as scripts/test.sh; only what the demo runs is built.
step="configuring build/"
redezur_configure build
step="building the library"
cmake --build build -j "$jobs" --target redezur

# The host is built against the installed library, as a user's would be.
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
step="installing the library into $demo/prefix"
cmake --install build --prefix "$root/$demo/prefix" >/dev/null
step="building the example host"
cmake -S tools/demo -B "$demo/host" -G Ninja -DCMAKE_PREFIX_PATH="$root/$demo/prefix" >/dev/null
cmake --build "$demo/host" -j "$jobs" >/dev/null
step="making the test certificates"

# A test CA and the service's certificate for localhost, never kept.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=redezur demo CA" -keyout "$demo/ca.key" -out "$demo/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$demo/server.key" -out "$demo/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$demo/san.ext"
openssl x509 -req -in "$demo/server.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" \
  -CAcreateserial -days 2 -extfile "$demo/san.ext" -out "$demo/server.pem" 2>/dev/null

step="making the utterance"
# The user's utterance.
espeak-ng -w "$demo/utterance-raw.wav" "What is the weather like in the mountains tomorrow?"
sox "$demo/utterance-raw.wav" -r 16000 -c 1 -b 16 "$demo/utterance.wav"

# The service: listens after Started, answers the end of speech with
# espeak-ng speech in Ogg Opus.
answer="Hello, this is the simulated dialog service. Tomorrow the mountains will be sunny."
turn='[{"event":"SpeechEnded"},
  {"event":"SpeechContent","payload":{"output":{"text":"what is the weather like in the mountains tomorrow","finished":true}}},
  {"event":"DialogStateChanged","state":"Thinking"},
  {"event":"DialogStateChanged","state":"Responding"},
  {"event":"RespondingStarted"},
  {"event":"RespondingContent","payload":{"output":{"text":"'"$answer"'"}}},
  {"speech":"'"$answer"'","frame_gap_ms":20},
  {"event":"RespondingEnded"},
  {"event":"DialogStateChanged","state":"Listening"}]'
mode=push_to_talk
end_of_speech=0
duplex=0
for a in "$@"; do
  [ "$a" = "--tap" ] && mode=tap2talk && end_of_speech=48000
  [ "$a" = "--duplex" ] && duplex=1 && mode=mix_duplex
done
# In tap-to-talk the service ends the user's speech itself (after 1.5 s here).
start='[{"event": "Started"}, {"event": "DialogStateChanged", "state": "Listening"}]'
save=""
if [ "$duplex" = 1 ]; then
  # The service greets first (what the loudspeaker plays), and ends the
  # user's speech itself: the utterance, the detector's lookback and 0.6 s.
  greeting="Hello, this is the simulated dialog service. Ask me about the weather in the mountains."
  start='[{"event": "Started"}, {"event": "DialogStateChanged", "state": "Listening"},
    {"event": "DialogStateChanged", "state": "Responding"}, {"event": "RespondingStarted"},
    {"event": "RespondingContent", "payload": {"output": {"text": "'"$greeting"'"}}},
    {"speech": "'"$greeting"'", "frame_gap_ms": 20}, {"event": "RespondingEnded"},
    {"event": "DialogStateChanged", "state": "Listening"}]'
  end_of_speech=$(( 2 * ($(soxi -s "$demo/utterance.wav") + 16000) ))
  save="\"save_audio\": \"$root/$demo/uplink.pcm\","
  step="making the starter workspace"
  /usr/bin/python3 tools/workspace/make_workspace.py "$demo/workspace" >/dev/null
fi
cat >"$demo/service.json" <<JSON
{"end_of_speech_bytes": $end_of_speech, $save
 "replies": {"Start": $start,
             "SendSpeech": [{"event": "SpeechStarted"}],
             "StopSpeech": $turn, "EndOfSpeech": $turn}}
JSON
step="starting the simulated service"
/usr/bin/python3 tools/dialog-sim/dialog_sim.py --cert "$demo/server.pem" --key "$demo/server.key" \
  --script "$demo/service.json" --record "$demo/service-record.json" >"$demo/service.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$demo/service.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "run-demo: the simulated service did not start" >&2; cat "$demo/service.out" >&2; exit 1; }

if [ "$duplex" = 1 ]; then
  # Protocol mode 2 tells the host the detector's voice start and end.
  cat >"$demo/conversation.json" <<JSON
{"url": "wss://localhost:$port/api/dialog", "ws_version": 2, "mode": "$mode",
 "apikey": "demo-key", "app_id": "demo-app", "workspace_id": "demo-workspace",
 "token": "demo-token", "appkey": "demo-appkey", "device_id": "demo-device",
 "sample_rate": 16000,
 "dialog_attributes": {"inbound_format": "pcm", "outbound_format": "opus", "outbound_sample_rate": 16000},
 "enable_aec_module": true, "enable_vad_module": true, "enable_kws_module": false,
 "enable_external_vad_module": false, "save_wav": true, "log_level": "error",
 "workspace": "$root/$demo/workspace", "debug_path": "$root/$demo/debug"}
JSON
  extra=(--debug-dir "$demo/debug" --uplink "$demo/uplink.pcm" --uplink-wav "$demo/uplink.wav")
else
  cat >"$demo/conversation.json" <<JSON
{"url": "wss://localhost:$port/api/dialog", "ws_version": 3, "mode": "$mode",
 "apikey": "demo-key", "app_id": "demo-app", "workspace_id": "demo-workspace",
 "upstream": {"audio_format": "pcm", "sample_rate": 16000},
 "downstream": {"audio_format": "opus", "sample_rate": 16000},
 "enable_aec_module": false, "enable_vad_module": false, "enable_kws_module": false,
 "enable_external_vad_module": true,
 "workspace": "$root/$demo", "debug_path": "$root/$demo/debug", "log_level": "warning"}
JSON
  extra=()
fi

step="running the example host's conversation"
# The library trusts the system's roots; the demo's CA is made one here.
SSL_CERT_FILE="$root/$demo/ca.pem" "$demo/host/redezur-demo" --config "$demo/conversation.json" \
  --wav "$demo/utterance.wav" --out "$demo/reply.wav" "${extra[@]}" "$@"
echo "run-demo: the answer is in $demo/reply.wav ($(soxi -d "$demo/reply.wav"))"
