#!/usr/bin/python3
"""Quick check of dialog_sim.py with the websockets client (plain ws:// only)."""

import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))


def start_sim(script, record):
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "dialog_sim.py"), "--script", json.dumps(script),
         "--record", record],
        stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    assert line and line[0] == "READY", line
    return proc, int(line[1])


async def recv_json(ws):
    msg = await asyncio.wait_for(ws.recv(), 5)
    return json.loads(msg)


async def mode1(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/dialog", ping_interval=None,
                                  extra_headers={"X-ORV-Token": "tok"}) as ws:
        await ws.send(json.dumps({"header": {"namespace": "Conversation", "name": "Initialize"}}))
        assert (await recv_json(ws))["header"]["name"] == "Initialized"
        await ws.send(json.dumps({"header": {"namespace": "Conversation", "name": "Start"}}))
        started = await recv_json(ws)
        assert started["header"]["name"] == "Started" and started["payload"]["dialog_id"]
        await ws.ping()
        await ws.send(b"\x00" * 640)
        await ws.send(b"\x01\x02\x03")
        await ws.send(json.dumps({"header": {"namespace": "Conversation",
                                             "name": "StopHumanSpeech"}}))
        names, audio = [], 0
        while "RespondingEnded" not in names:
            msg = await asyncio.wait_for(ws.recv(), 5)
            if isinstance(msg, bytes):
                audio += len(msg)
            else:
                names.append(json.loads(msg)["header"]["name"])
        assert audio == 6400, audio
        await ws.send(json.dumps({"header": {"namespace": "Conversation", "name": "Stop"}}))
        while (await recv_json(ws))["header"]["name"] != "Stopped":
            pass
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            assert e.code == 1000, e.code


async def mode3_failure(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None) as ws:
        await ws.send(json.dumps({"header": {"action": "run-task", "task_id": "t1"},
                                  "payload": {"input": {"directive": "Start"}}}))
        failed = await recv_json(ws)
        assert failed["header"]["event"] == "task-failed", failed
        assert failed["header"]["task_id"] == "t1"
        assert failed["payload"]["error_code"] == 44
        assert "send_ns" not in failed["payload"], "stamped without stamp_events"


async def mode3_timed(port):
    """Returns the client's CLOCK_MONOTONIC bounds of what it sent and got."""
    seen = {"frames": [], "events": [], "audio": []}
    async with websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None) as ws:
        await ws.send(json.dumps({"header": {"action": "run-task", "task_id": "t1"},
                                  "payload": {"input": {"directive": "Start"}}}))
        started = await recv_json(ws)
        seen["events"].append((started["payload"]["output"]["event"],
                               started["payload"]["send_ns"], time.monotonic_ns()))
        for i in range(3):
            frame = i.to_bytes(4, "little") + b"\x01" * 636
            before = time.monotonic_ns()
            await ws.send(frame)
            seen["frames"].append((frame[:8].hex(), before))
            await asyncio.sleep(0.01)
        await ws.send(json.dumps({"header": {"action": "continue-task", "task_id": "t1"},
                                  "payload": {"input": {"directive": "StopSpeech"}}}))
        while len(seen["events"]) < 8 or len(seen["audio"]) < 2:
            msg = await asyncio.wait_for(ws.recv(), 5)
            got = time.monotonic_ns()
            if isinstance(msg, bytes):
                seen["audio"].append(got)
            else:
                doc = json.loads(msg)
                seen["events"].append((doc["payload"]["output"]["event"],
                                       doc["payload"]["send_ns"], got))
        seen["end"] = time.monotonic_ns()
    return seen


def check_timed(rec, seen):
    """The record's times lie between the client's own readings."""
    stamped = rec["stamped_events"]
    assert [s["event"] for s in stamped[:8]] == [e[0] for e in seen["events"]], stamped
    for entry, (_, send_ns, got) in zip(stamped, seen["events"]):
        assert entry["send_ns"] == send_ns and send_ns <= got, (entry, send_ns, got)
    assert rec["binary_heads"] == [h for h, _ in seen["frames"]], rec["binary_heads"]
    assert len(rec["binary_recv_ns"]) == 3
    for recv_ns, (_, before) in zip(rec["binary_recv_ns"], seen["frames"]):
        assert before <= recv_ns <= seen["end"], (before, recv_ns)
    assert rec["binary_recv_ns"] == sorted(rec["binary_recv_ns"])
    assert len(rec["audio_out_ns"]) == 2 and rec["audio_out_sizes"] == [3200, 3200]
    for sent, got in zip(rec["audio_out_ns"], seen["audio"]):
        assert stamped[0]["send_ns"] < sent <= got, (sent, got)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "record.json")
        proc, port = start_sim({}, record)
        try:
            asyncio.run(mode1(port))
        finally:
            proc.terminate()
            proc.wait(5)
        rec = json.load(open(record))["connections"][0]
        assert rec["token_header"] == "tok"
        assert [c["name"] for c in rec["commands"]] == [
            "Initialize", "Start", "StopHumanSpeech", "Stop"], rec["commands"]
        assert rec["pings"] == 1 and rec["zero_frames_640"] == 1
        assert rec["audio_bytes"] == 643
        assert rec["audio_sha256"] == hashlib.sha256(b"\x00" * 640 + b"\x01\x02\x03").hexdigest()

        proc, port = start_sim({"mode": 3, "replies": {"Start": [{"fail": {"code": 44}}]}},
                               record)
        try:
            asyncio.run(mode3_failure(port))
        finally:
            proc.terminate()
            proc.wait(5)
        rec = json.load(open(record))["connections"][0]
        assert rec["stamped_events"] == [] and rec["audio_out_ns"] == []

        proc, port = start_sim({"mode": 3, "stamp_events": True}, record)
        try:
            seen = asyncio.run(mode3_timed(port))
        finally:
            proc.terminate()
            proc.wait(5)
        check_timed(json.load(open(record))["connections"][0], seen)
    print("dialog-sim selftest: 3 passed, 0 failed")


if __name__ == "__main__":
    main()
