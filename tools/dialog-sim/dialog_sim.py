#!/usr/bin/python3
"""Simulated cloud dialog service for tests and the example host.

Speaks the service side of protocol modes 1 ("Conversation"), 2 ("VoiceChat")
and 3 (task protocol) over ws:// or wss://. It answers commands with the
events of the mode, accepts binary audio, sends synthesised audio as binary
frames and follows a per-test script. Everything it receives is written to a
JSON record file (see README.md).
"""

import argparse
import asyncio
import collections
import hashlib
import http
import json
import math
import os
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import websockets
from websockets.legacy.server import WebSocketServerProtocol

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def _load_checker(module_name, sequence_names):
    """A mode's command checker when its module is present: (check, sequence)."""
    try:
        module = __import__(module_name)
    except ImportError:
        return None
    sequence = None
    for name in sequence_names:
        sequence = getattr(module, name, None)
        if sequence is not None:
            break
    return getattr(module, "check", None), sequence


# Per mode: check(text) -> problems of one command, sequence(texts) ->
# problems of all commands of one connection (identifier rules included).
CHECKERS = {
    1: _load_checker("checks_mode1", ("check_sequence",)),
    2: _load_checker("checks_mode2", ("check_all", "check_sequence")),
    3: _load_checker("checks_mode3", ("check_sequence",)),
}

MODE_CONVERSATION = 1
MODE_VOICECHAT = 2
MODE_TASK = 3

NAMESPACE = {MODE_CONVERSATION: "Conversation", MODE_VOICECHAT: "VoiceChat"}

# Names the service uses in each mode for the parts of one answer turn.
TURN_NAMES = {
    MODE_CONVERSATION: {
        "speech_ended": "HumanSpeakingEnded",
        "speech_content": "HumanSpeakingDetail",
        "responding_content": "RespondingDetail",
    },
    MODE_VOICECHAT: {
        "speech_ended": "SpeechEnded",
        "speech_content": "SpeechContent",
        "responding_content": "RespondingContent",
    },
    MODE_TASK: {
        "speech_ended": "SpeechEnded",
        "speech_content": "SpeechContent",
        "responding_content": "RespondingContent",
    },
}

MAX_BINARY_SIZES = 10000
# Leading bytes of each received binary frame kept in the record (a client
# that numbers its frames can match each receipt to its send).
BINARY_HEAD_BYTES = 8
# Payload member that carries an event's send time when the script asks.
STAMP_MEMBER = "send_ns"


def new_id():
    return uuid.uuid4().hex


def now_ms(start):
    return int((time.monotonic() - start) * 1000)


def synth_audio(nbytes, offset):
    """16 kHz 16-bit mono sine at 440 Hz; offset keeps the phase across frames."""
    out = bytearray()
    sample = offset // 2
    while len(out) < nbytes:
        value = int(8000 * math.sin(2 * math.pi * 440 * sample / 16000.0))
        out += struct.pack("<h", value)
        sample += 1
    return bytes(out[:nbytes])


def ogg_pages(data):
    """Splits an Ogg stream at its page boundaries (whole stream when it is none)."""
    pages = []
    pos = 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        count = data[pos + 26]
        if pos + 27 + count > len(data):
            break
        body = sum(data[pos + 27:pos + 27 + count])
        end = pos + 27 + count + body
        if end > len(data):
            break
        pages.append(data[pos:end])
        pos = end
    if pos < len(data):
        pages.append(data[pos:])
    return pages


SPEECH_CACHE = {}


def synth_speech(text):
    """Ogg Opus of espeak-ng speaking text, 16 kHz mono (espeak-ng, sox, opusenc)."""
    if text in SPEECH_CACHE:
        return SPEECH_CACHE[text]
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "speech.wav")
        wav = os.path.join(tmp, "speech16k.wav")
        out = os.path.join(tmp, "speech.opus")
        subprocess.run(["espeak-ng", "-w", raw, text], check=True, capture_output=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True,
                       capture_output=True)
        subprocess.run(["opusenc", "--quiet", wav, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            data = f.read()
    SPEECH_CACHE[text] = data
    return data


def default_turn(mode):
    names = TURN_NAMES[mode]
    return [
        {"event": names["speech_ended"]},
        {"event": names["speech_content"], "payload": {"text": "hello service"}},
        {"event": "DialogStateChanged", "state": "Thinking"},
        {"event": "DialogStateChanged", "state": "Responding"},
        {"event": "RespondingStarted"},
        {"event": names["responding_content"], "payload": {"text": "hello user"}},
        {"audio": 6400, "frames": 2},
        {"event": "RespondingEnded"},
        {"event": "DialogStateChanged", "state": "Listening"},
    ]


def default_replies(mode, key):
    """The actions a well-behaved service takes for one command."""
    stop_seq = [{"event": "Stopped"}, {"close": 1000, "reason": "finished"}]
    if mode == MODE_CONVERSATION:
        table = {
            "Initialize": [{"event": "Initialized"}],
            "Start": [{"event": "Started"}],
            "Stop": stop_seq,
            "StopHumanSpeech": default_turn(mode),
            "HumanRequestToSpeak": [{"event": "RequestAccepted"}],
            "CancelHumanSpeech": [{"event": "DialogStateChanged", "state": "Listening"}],
        }
    elif mode == MODE_VOICECHAT:
        table = {
            "Start": [{"event": "Started"}],
            "Stop": stop_seq,
            "StopSpeech": default_turn(mode),
            "RequestToSpeak": [{"event": "RequestAccepted"}],
            "RequestToRespond": default_turn(mode)[4:],
        }
    else:
        table = {
            "Start": [{"event": "Started"}],
            "Stop": stop_seq,
            "SendSpeech": [{"event": "SpeechStarted"}],
            "StopSpeech": default_turn(mode),
            "CancelSpeech": [{"event": "DialogStateChanged", "state": "Listening"}],
            "RequestToSpeak": [{"event": "RequestAccepted"}],
            "RequestToRespond": default_turn(mode)[4:],
            "HeartBeat": [{"event": "HeartBeat"}],
        }
    if key == "EndOfSpeech":
        return default_turn(mode)
    return table.get(key, [])


def detect_mode(doc):
    header = doc.get("header") if isinstance(doc, dict) else None
    if not isinstance(header, dict):
        return 0
    if "action" in header:
        return MODE_TASK
    if header.get("namespace") == "Conversation":
        return MODE_CONVERSATION
    return MODE_VOICECHAT


def command_key(mode, doc):
    """The name a script uses for a received command."""
    if not isinstance(doc, dict):
        return ""
    header = doc.get("header") if isinstance(doc.get("header"), dict) else {}
    if mode == MODE_TASK:
        payload = doc.get("payload") if isinstance(doc.get("payload"), dict) else {}
        inp = payload.get("input") if isinstance(payload.get("input"), dict) else {}
        directive = inp.get("directive")
        if isinstance(directive, str) and directive:
            return directive
        action = header.get("action")
        if action == "run-task":
            return "Start"
        if action == "finish-task":
            return "Stop"
        return "Custom"
    name = header.get("name")
    return name if isinstance(name, str) else ""


class Connection:
    """One client connection: its dialog state and what it received."""

    def __init__(self, sim, ws, index):
        self.sim = sim
        self.ws = ws
        self.index = index
        self.start = time.monotonic()
        self.mode = sim.script.get("mode", 0) or 0
        self.session_id = new_id()
        self.dialog_id = new_id()
        self.task_id = ""
        self.frozen = False
        self.stamp = bool(sim.script.get("stamp_events"))
        self.counts = {}
        self.pending = asyncio.Queue()
        self.audio_hash = hashlib.sha256()
        self.speech_hash = hashlib.sha256()
        self.texts = []
        self.audio_out_hash = hashlib.sha256()
        self.audio_out_offset = 0
        self.turn_bytes = 0
        self.turn_open = True
        self.saved_audio = None
        self.saved_sizes = None
        save = sim.script.get("save_audio")
        if save:
            path = save if index == 0 else f"{save}.{index}"
            self.saved_audio = open(path, "wb")
            self.saved_sizes = open(path + ".sizes", "w")
        headers = ws.request_headers
        self.record = {
            "index": index,
            "path": ws.path,
            "token_header": headers.get("X-ORV-Token", ""),
            "authorization": headers.get("Authorization", ""),
            "mode": self.mode,
            "commands": [],
            "audio_frames": 0,
            "audio_bytes": 0,
            "audio_sha256": "",
            "zero_frames_640": 0,
            "speech_frames": 0,
            "speech_bytes": 0,
            "speech_sha256": "",
            "command_problems": [],
            "checked_mode": 0,
            "binary_sizes": [],
            "binary_times_ms": [],
            "binary_recv_ns": [],
            "binary_heads": [],
            "pings": 0,
            "ping_times_ms": [],
            "events_sent": [],
            "audio_out_frames": 0,
            "audio_out_bytes": 0,
            "audio_out_sha256": "",
            "audio_out_ns": [],
            "audio_out_sizes": [],
            "stamped_events": [],
            "ended_by": "",
            "close_code": None,
            "duration_ms": 0,
        }

    # Building the service's messages.
    def event_text(self, action):
        name = action["event"]
        mode = self.mode or MODE_VOICECHAT
        extra_header = action.get("header", {})
        extra_payload = action.get("payload", {})
        if mode == MODE_TASK:
            header = {
                "event": "result-generated",
                "request_id": new_id(),
                "status_code": 200,
                "status_name": "Success",
                "status_message": "Success",
            }
            if self.task_id:
                header["task_id"] = self.task_id
            output = {"event": name, "dialog_id": self.dialog_id}
            if "state" in action:
                output["state"] = action["state"]
            extra_payload = dict(extra_payload)
            output.update(extra_payload.pop("output", {}))
            payload = {"output": output}
        else:
            header = {
                "name": name,
                "namespace": NAMESPACE[mode],
                "message_id": new_id(),
                "status": 20000000,
                "status_text": "Gateway:SUCCESS:Success.",
            }
            if self.task_id:
                header["task_id"] = self.task_id
            if mode == MODE_CONVERSATION:
                header["session_id"] = self.session_id
            payload = {}
            if name == "Started":
                payload["dialog_id"] = self.dialog_id
            if "state" in action:
                payload["state"] = action["state"]
        header.update(extra_header)
        payload.update(extra_payload)
        if "terminate" in action:
            payload["terminate"] = bool(action["terminate"])
        self.add_stamp(name, payload)
        doc = {"header": header}
        if not action.get("no_payload"):
            doc["payload"] = payload
        return json.dumps(doc, separators=(",", ":"))

    def failure_text(self, spec):
        code = int(spec.get("code", 44000000))
        message = spec.get("message", "simulated task failure")
        terminate = bool(spec.get("terminate", True))
        mode = self.mode or MODE_VOICECHAT
        payload = {"error_code": code, "error_message": message, "terminate": terminate}
        self.add_stamp("TaskFailed", payload)
        if mode == MODE_TASK:
            header = {
                "event": "task-failed",
                "request_id": new_id(),
                "error_code": code,
                "error_message": message,
            }
            if self.task_id:
                header["task_id"] = self.task_id
        else:
            header = {
                "name": "TaskFailed",
                "namespace": NAMESPACE[mode],
                "message_id": new_id(),
                "status": code,
                "status_text": message,
            }
        return json.dumps({"header": header, "payload": payload}, separators=(",", ":"))

    def add_stamp(self, name, payload):
        """With stamp_events: the send time goes into the payload and the record.

        Taken just before the text is serialised and written, on the clock a
        client's steady clock reads (CLOCK_MONOTONIC)."""
        if not self.stamp:
            return
        ns = time.monotonic_ns()
        payload[STAMP_MEMBER] = ns
        self.record["stamped_events"].append({"event": name, "send_ns": ns})

    # Running script actions.
    async def run(self, actions):
        for action in actions:
            if self.frozen and "delay_ms" not in action:
                return
            if not await self.run_one(action):
                return

    async def run_one(self, action):
        ws = self.ws
        try:
            if "delay_ms" in action:
                await asyncio.sleep(action["delay_ms"] / 1000.0)
            elif "event" in action:
                await ws.send(self.event_text(dict(action)))
                self.record["events_sent"].append(action["event"])
            elif "raw" in action:
                await ws.send(action["raw"])
                self.record["events_sent"].append("<raw>")
            elif "fail" in action:
                await ws.send(self.failure_text(action["fail"]))
                self.record["events_sent"].append("TaskFailed")
            elif "audio" in action:
                total = int(action["audio"])
                frames = max(1, int(action.get("frames", 1)))
                per = total // frames
                for i in range(frames):
                    size = per if i < frames - 1 else total - per * (frames - 1)
                    data = synth_audio(size, self.audio_out_offset)
                    self.audio_out_offset += size
                    self.audio_out_hash.update(data)
                    self.record["audio_out_frames"] += 1
                    self.record["audio_out_bytes"] += size
                    self.note_audio_out(size)
                    await ws.send(data)
                self.record["events_sent"].append("<audio>")
            elif "audio_file" in action or "speech" in action:
                # Encoded audio (an Ogg Opus file, or speech made on the spot)
                # in binary frames of whole pages.
                if "audio_file" in action:
                    with open(action["audio_file"], "rb") as f:
                        data = f.read()
                else:
                    data = await asyncio.get_running_loop().run_in_executor(
                        None, synth_speech, str(action["speech"]))
                pages = ogg_pages(data)
                per_frame = max(1, int(action.get("pages_per_frame", 4)))
                for i in range(0, len(pages), per_frame):
                    chunk = b"".join(pages[i:i + per_frame])
                    self.audio_out_hash.update(chunk)
                    self.record["audio_out_frames"] += 1
                    self.record["audio_out_bytes"] += len(chunk)
                    self.note_audio_out(len(chunk))
                    await ws.send(chunk)
                    gap = action.get("frame_gap_ms", 0)
                    if gap:
                        await asyncio.sleep(gap / 1000.0)
                self.record["events_sent"].append("<audio>")
            elif "binary_raw" in action:
                await ws.send(bytes.fromhex(action["binary_raw"]))
                self.record["events_sent"].append("<binary>")
            elif "close" in action:
                self.record["ended_by"] = "server-close"
                self.record["close_code"] = int(action["close"])
                await ws.close(int(action["close"]), action.get("reason", ""))
                return False
            elif action.get("drop"):
                self.record["ended_by"] = "server-drop"
                ws.transport.abort()
                return False
            elif action.get("freeze"):
                # A service gone silent: it keeps the socket but answers nothing,
                # not even pings. What arrives is still recorded.
                self.frozen = True
                self.record["frozen_at_ms"] = now_ms(self.start)
        except websockets.ConnectionClosed:
            return False
        return True

    def note_audio_out(self, size):
        if len(self.record["audio_out_ns"]) < MAX_BINARY_SIZES:
            self.record["audio_out_ns"].append(time.monotonic_ns())
            self.record["audio_out_sizes"].append(size)

    def replies_for(self, key):
        replies = self.sim.script.get("replies", {})
        n = self.counts.get(key, 0)
        for candidate in (f"{key}#{n}", key):
            if candidate in replies:
                return replies[candidate]
        return default_replies(self.mode or MODE_VOICECHAT, key)

    def on_text(self, text):
        entry = {"t_ms": now_ms(self.start), "text": text}
        if self.frozen:
            entry["unanswered"] = True
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
            entry["invalid_json"] = True
        if self.mode == 0 and doc is not None:
            self.mode = detect_mode(doc)
            self.record["mode"] = self.mode
        key = command_key(self.mode, doc)
        entry["name"] = key
        self.texts.append(text)
        problems = self.check_command(text)
        if problems:
            entry["problems"] = problems
        if isinstance(doc, dict) and isinstance(doc.get("header"), dict):
            task_id = doc["header"].get("task_id")
            if isinstance(task_id, str) and task_id:
                self.task_id = task_id
        self.record["commands"].append(entry)
        self.counts[key] = self.counts.get(key, 0) + 1
        if key in ("SendSpeech", "SendHumanSpeech"):
            self.turn_bytes = 0
            self.turn_open = True
        if not self.frozen:
            # Replies run on their own task so delays never stop the reading.
            self.pending.put_nowait(self.replies_for(key))

    async def reply_worker(self):
        while True:
            actions = await self.pending.get()
            await self.run(actions)

    def checker(self):
        found = CHECKERS.get(self.mode)
        return found if found else (None, None)

    def check_command(self, text):
        check, _ = self.checker()
        if check is None:
            return []
        self.record["checked_mode"] = self.mode
        try:
            return [str(p) for p in check(text)]
        except Exception as e:  # a checker fault is a finding, not a crash
            return [f"checker failed: {e!r}"]

    def check_all_commands(self):
        """Every problem of this connection's commands, one text each."""
        check, sequence = self.checker()
        if check is None:
            return
        if sequence is not None:
            try:
                problems = [str(p) for p in sequence(list(self.texts))]
            except Exception as e:
                problems = [f"checker failed: {e!r}"]
        else:
            problems = []
            for i, command in enumerate(self.record["commands"]):
                problems += [f"command {i}: {p}" for p in command.get("problems", [])]
        self.record["command_problems"] = problems

    def on_binary(self, data):
        read_times = getattr(self.ws, "binary_read_ns", None)
        read_ns = read_times.popleft() if read_times else time.monotonic_ns()
        self.record["audio_frames"] += 1
        self.record["audio_bytes"] += len(data)
        self.audio_hash.update(data)
        if len(data) == 640 and not any(data):
            self.record["zero_frames_640"] += 1
            self.record.setdefault("zero_times_ms", []).append(now_ms(self.start))
        else:
            # Speech: every binary frame but the client's silence keep-alive.
            self.record["speech_frames"] += 1
            self.record["speech_bytes"] += len(data)
            self.speech_hash.update(data)
            if self.saved_audio is not None:
                self.saved_audio.write(data)
                self.saved_audio.flush()
                # After the bytes: a reader of the sizes finds each frame whole.
                self.saved_sizes.write(f"{len(data)}\n")
                self.saved_sizes.flush()
            self.on_speech_bytes(len(data))
        if len(self.record["binary_sizes"]) < MAX_BINARY_SIZES:
            self.record["binary_sizes"].append(len(data))
            self.record["binary_times_ms"].append(now_ms(self.start))
            self.record["binary_recv_ns"].append(read_ns)
            self.record["binary_heads"].append(data[:BINARY_HEAD_BYTES].hex())

    def on_speech_bytes(self, n):
        """The service's own end of speech: after end_of_speech_bytes of a turn."""
        limit = int(self.sim.script.get("end_of_speech_bytes", 0) or 0)
        if not limit or not self.turn_open or self.frozen:
            return
        self.turn_bytes += n
        if self.turn_bytes >= limit:
            self.turn_open = False
            self.counts["EndOfSpeech"] = self.counts.get("EndOfSpeech", 0) + 1
            replies = self.replies_for("EndOfSpeech")
            self.pending.put_nowait(replies)

    def on_ping(self):
        self.record["pings"] += 1
        self.record["ping_times_ms"].append(now_ms(self.start))

    def finish(self):
        if self.saved_audio is not None:
            self.saved_audio.close()
            self.saved_audio = None
            self.saved_sizes.close()
            self.saved_sizes = None
        self.check_all_commands()
        self.record["audio_sha256"] = self.audio_hash.hexdigest()
        self.record["speech_sha256"] = self.speech_hash.hexdigest()
        self.record["audio_out_sha256"] = self.audio_out_hash.hexdigest()
        self.record["duration_ms"] = now_ms(self.start)
        if not self.record["ended_by"]:
            self.record["ended_by"] = "client"


class SimProtocol(WebSocketServerProtocol):
    """Counts the client's pings and can leave them unanswered."""

    sim = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.binary_read_ns = collections.deque()

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == websockets.frames.Opcode.BINARY:
            # CLOCK_MONOTONIC as a binary message's first frame came off the
            # socket, oldest first: the handler may see the message later,
            # so its receipt is timed here (it can arrive before the handler
            # has a connection object).
            self.binary_read_ns.append(time.monotonic_ns())
        elif frame.opcode == websockets.frames.Opcode.PING:
            conn = getattr(self, "sim_connection", None)
            if conn is not None:
                conn.on_ping()
        return frame

    async def pong(self, data=b""):
        conn = getattr(self, "sim_connection", None)
        if self.sim is not None and self.sim.script.get("ignore_pings"):
            return
        if conn is not None and conn.frozen:
            return
        await super().pong(data)


class Simulator:
    def __init__(self, script, record_path):
        self.script = script
        self.record_path = record_path
        self.connections = []
        self.done = asyncio.Event()

    def write_record(self):
        if not self.record_path:
            return
        for conn in self.connections:
            if conn.record["duration_ms"] == 0:
                conn.check_all_commands()
                conn.record["audio_sha256"] = conn.audio_hash.hexdigest()
                conn.record["speech_sha256"] = conn.speech_hash.hexdigest()
                conn.record["audio_out_sha256"] = conn.audio_out_hash.hexdigest()
        data = {"connections": [c.record for c in self.connections]}
        tmp = self.record_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
        os.replace(tmp, self.record_path)

    async def process_request(self, path, headers):
        status = int(self.script.get("reject_status", 0))
        if status:
            # websockets writes the status line from an HTTPStatus; a plain
            # int would end the connection without any answer.
            return http.HTTPStatus(status), [], b"rejected by script\n"
        expected = self.script.get("expect_token")
        if expected is not None:
            given = headers.get("X-ORV-Token", "")
            auth = headers.get("Authorization", "")
            if given != expected and auth != "bearer " + expected:
                return http.HTTPStatus.UNAUTHORIZED, [], b"bad token\n"
        return None

    async def handler(self, ws, path=None):
        conn = Connection(self, ws, len(self.connections))
        ws.sim_connection = conn
        self.connections.append(conn)
        print(f"CONNECTED {conn.index}", flush=True)
        conn.pending.put_nowait(self.script.get("on_connect", []))
        worker = asyncio.ensure_future(conn.reply_worker())
        try:
            async for message in ws:
                if isinstance(message, str):
                    conn.on_text(message)
                else:
                    conn.on_binary(message)
        except websockets.ConnectionClosed as e:
            conn.record["close_code"] = conn.record["close_code"] or e.code
        finally:
            worker.cancel()
            conn.finish()
            self.write_record()
            print(f"CLOSED {conn.index} {conn.record['ended_by']}", flush=True)


def load_script(text):
    if not text:
        return {}
    if os.path.exists(text):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    script = json.loads(text)
    if not isinstance(script, dict):
        raise SystemExit("script must be a JSON object")
    return script


async def main_async(args):
    script = load_script(args.script)
    sim = Simulator(script, args.record)
    SimProtocol.sim = sim
    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(args.cert, args.key)
    server = await websockets.serve(
        sim.handler,
        args.host,
        args.port,
        ssl=ssl_ctx,
        create_protocol=SimProtocol,
        process_request=sim.process_request,
        compression=None,
        ping_interval=None,
        max_size=None,
        max_queue=None,
        close_timeout=float(script.get("close_timeout", 1.0)),
    )
    port = server.sockets[0].getsockname()[1]
    sim.write_record()
    print(f"READY {port}", flush=True)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    for conn in sim.connections:
        if not conn.ws.transport.is_closing():
            conn.ws.transport.abort()
    sim.write_record()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", help="PEM certificate chain; enables wss://")
    parser.add_argument("--key", help="PEM private key for --cert")
    parser.add_argument("--script", default="", help="JSON script text or a file holding it")
    parser.add_argument("--record", default="", help="JSON file written with what was received")
    args = parser.parse_args()
    if args.cert and not args.key:
        parser.error("--cert needs --key")
    asyncio.run(main_async(args))


if __name__ == "__main__":
    sys.exit(main())
