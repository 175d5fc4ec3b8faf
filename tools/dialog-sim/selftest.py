#!/usr/bin/python3
"""Quick check of dialog_sim.py with the websockets client (plain ws:// only)."""

import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile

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
    print("dialog-sim selftest: 2 passed, 0 failed")


if __name__ == "__main__":
    main()
