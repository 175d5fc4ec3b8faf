#!/usr/bin/python3
"""Loopback WebSocket test server on the third-party `websockets` library.

Listens on 127.0.0.1 with an ephemeral port, announces "PORT <n>" on
stdout and serves until it is terminated. With --cert and
--key it speaks wss://. Paths:
  /echo       echoes every message as it came (text or binary)
  /fragments  sends a text and a binary message in fragments with pings
              between them, then "pongs:ok" once every ping was answered
  /ping       pings with a payload; "pong:ok" when the matching pong came
  /close      closes with code 4001 and reason "closing-reason"
  /host       sends the request's Host header, then echoes
  /quiet/<s>  says nothing for <s> seconds, sends "still-here", then echoes
  /stall      never reads: the client's sends back up until they time out
"""
import argparse
import asyncio
import ssl

import websockets


async def fragments(ws):
    waiters = []

    async def parts(chunks):
        for i, chunk in enumerate(chunks):
            if i:
                waiters.append(await ws.ping(("mid-%d" % len(waiters)).encode()))
            yield chunk

    await ws.send(parts(["alpha-", "beta-", "gamma"]))
    await ws.send(parts([b"\x00\x01", b"\x02" * 300, b"\xff"]))
    try:
        await asyncio.wait_for(asyncio.gather(*waiters), 5)
        await ws.send("pongs:ok")
    except asyncio.TimeoutError:
        await ws.send("pongs:timeout")
    await ws.wait_closed()


async def ping(ws):
    waiter = await ws.ping(b"are-you-there")
    try:
        await asyncio.wait_for(waiter, 5)
        await ws.send("pong:ok")
    except asyncio.TimeoutError:
        await ws.send("pong:timeout")
    await ws.wait_closed()


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def handler(ws, path=None):
    path = ws.path
    if path == "/echo":
        await echo(ws)
    elif path == "/host":
        await ws.send(ws.request_headers.get("Host", ""))
        await echo(ws)
    elif path.startswith("/quiet/"):
        await asyncio.sleep(float(path[len("/quiet/"):]))
        await ws.send("still-here")
        await echo(ws)
    elif path == "/stall":
        # Not reading lets the library's queue and the socket buffers fill.
        await asyncio.sleep(60)
    elif path == "/fragments":
        await fragments(ws)
    elif path == "/ping":
        await ping(ws)
    elif path == "/close":
        await ws.close(4001, "closing-reason")
    else:
        await ws.close(4004, "unknown path")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=64 * 1024 * 1024,
                                compression=None, close_timeout=1, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()  # until terminated


if __name__ == "__main__":
    asyncio.run(main())
