#!/usr/bin/python3
"""Hand-written WebSocket peer for behaviour a real server never shows.

Serves connections on 127.0.0.1 (ephemeral port, announced as "PORT <n>" on
stdout), one scenario per run (argv[1]). It reports what it saw on stdout,
one line each: "REQUEST <first line>", "HEADER <name>: <value>",
"FRAME fin=<0|1> opcode=<n> masked=<0|1> key=<hex> len=<n> sha1=<hex>
payload=<hex of the first 64 unmasked bytes>" for every client frame, and "DONE" when a scenario ends.
"""
import base64
import hashlib
import socket
import struct
import sys
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(text):
    print(text, flush=True)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    say("REQUEST " + lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
        say("HEADER %s: %s" % (name.strip(), value.strip()))
    return headers


def accept_value(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def reply_101(conn, headers, accept=None):
    value = accept if accept is not None else accept_value(headers.get("sec-websocket-key", ""))
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % value).encode())


def frame(opcode, payload=b"", fin=True, length=None):
    first = (0x80 if fin else 0) | opcode
    n = len(payload) if length is None else length
    if n <= 125:
        head = struct.pack("!BB", first, n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, 126, n)
    else:
        head = struct.pack("!BBQ", first, 127, n)
    return head + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = recv_exact(conn, 2)
    if head is None:
        return None
    fin, opcode = head[0] >> 7, head[0] & 0x0F
    masked, n = head[1] >> 7, head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(conn, 8))[0]
    key = recv_exact(conn, 4) if masked else b""
    data = recv_exact(conn, n) if n else b""
    if data is None:
        return None
    if masked:
        mask = (key * (len(data) // 4 + 1))[:len(data)]
        data = (int.from_bytes(data, "big") ^ int.from_bytes(mask, "big")).to_bytes(len(data), "big")
    say("FRAME fin=%d opcode=%d masked=%d key=%s len=%d sha1=%s payload=%s" %
        (fin, opcode, masked, key.hex(), len(data), hashlib.sha1(data).hexdigest(),
         data[:64].hex()))
    return fin, opcode, data


def upgraded(conn):
    headers = read_request(conn)
    if headers is None:
        return False
    reply_101(conn, headers)
    return True


def report_frames(conn, count):
    for _ in range(count):
        if read_frame(conn) is None:
            break


def linger(conn, seconds=3.0):
    # Keep the connection open (the client decides) but never hang forever.
    conn.settimeout(seconds)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def handshake_reply(raw):
    def run(conn):
        headers = read_request(conn)
        if headers is not None:
            conn.sendall(raw(headers))
            linger(conn, 2.0)
    return run


def after_upgrade(data, then_linger=True, then_frames=0):
    def run(conn):
        if not upgraded(conn):
            return
        conn.sendall(data)
        report_frames(conn, then_frames)
        if then_linger:
            linger(conn)
    return run


def drop_mid_frame(conn):
    if upgraded(conn):
        conn.sendall(frame(2, length=1000)[:4] + b"x" * 10)
        time.sleep(0.1)


def silent_after_upgrade(conn):
    if upgraded(conn):
        linger(conn, 10.0)


def silent_handshake(conn):
    # Far longer than any client's time-out: only the client ends this.
    read_request(conn)
    linger(conn, 30.0)


def closed_handshake(conn):
    read_request(conn)
    conn.close()


def record(count):
    def run(conn):
        if upgraded(conn):
            report_frames(conn, count)
            linger(conn, 2.0)
    return run


def interleaved(conn):
    if not upgraded(conn):
        return
    conn.sendall(frame(1, b"one-", fin=False) + frame(9, b"ping-payload") +
                 frame(0, b"two-", fin=False) + frame(10, b"") + frame(0, b"three"))
    report_frames(conn, 1)  # the pong
    conn.sendall(frame(1, b"after"))
    linger(conn)


def close_mid_fragment(conn):
    if upgraded(conn):
        conn.sendall(frame(1, b"partial", fin=False) + struct.pack("!BB", 0x88, 5) +
                     struct.pack("!H", 1001) + b"bye")
        linger(conn)


def pongs(conn):
    # An unsolicited pong first, then a pong 20 ms after each client ping.
    if not upgraded(conn):
        return
    conn.sendall(frame(10, b""))
    while True:
        seen = read_frame(conn)
        if seen is None:
            return
        if seen[1] == 9:
            time.sleep(0.02)
            conn.sendall(frame(10, seen[2]))


SCENARIOS = {
    "bad_accept": handshake_reply(lambda h: (
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_value("not-the-key")).encode()),
    "no_accept": handshake_reply(lambda h: (
        b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")),
    "status_200": handshake_reply(lambda h: (
        "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: %s\r\n\r\n" %
        accept_value(h.get("sec-websocket-key", ""))).encode()),
    "http10": handshake_reply(lambda h: (
        "HTTP/1.0 101 Switching Protocols\r\nSec-WebSocket-Accept: %s\r\n\r\n" %
        accept_value(h.get("sec-websocket-key", ""))).encode()),
    "garbage_before_101": handshake_reply(lambda h: (
        "garbage\r\nHTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: %s\r\n\r\n" %
        accept_value(h.get("sec-websocket-key", ""))).encode()),
    "long_status_line": handshake_reply(lambda h: b"H" * 1100),
    "endless_headers": handshake_reply(lambda h: (
        "HTTP/1.1 101 Switching Protocols\r\n" + "X-Filler: aaaaaaaaaaaaaaaaaaaa\r\n" * 5000)
        .encode()),
    "oversize_frame": after_upgrade(frame(2, length=32 * 1024 * 1024)),
    "top_bit_length": after_upgrade(struct.pack("!BBQ", 0x82, 127, (1 << 63) | 5)),
    "reserved_opcode": after_upgrade(frame(3, b"abc")),
    "reserved_control_opcode": after_upgrade(frame(11, b"abc")),
    "continuation_without_start": after_upgrade(frame(0, b"orphan")),
    "data_inside_fragment": after_upgrade(frame(1, b"first", fin=False) + frame(2, b"second")),
    "oversize_message": after_upgrade(frame(2, b"a" * 70000, fin=False) +
                                      frame(0, b"b" * 70000, fin=False) +
                                      frame(0, b"c" * 70000)),
    "long_control": after_upgrade(frame(9, b"p" * 126)),
    "fragmented_control": after_upgrade(frame(9, b"ping", fin=False)),
    "one_byte_close": after_upgrade(struct.pack("!BB", 0x88, 1) + b"\x03"),
    # A text frame with the mask bit a server must never set.
    "masked_frame": after_upgrade(struct.pack("!BB", 0x81, 0x82) + b"\x01\x02\x03\x04" +
                                  bytes([ord("h") ^ 1, ord("i") ^ 2])),
    "drop_mid_frame": drop_mid_frame,
    "silent_after_upgrade": silent_after_upgrade,
    "silent_handshake": silent_handshake,
    "closed_handshake": closed_handshake,
    "interleaved": interleaved,
    "pongs": pongs,
    "close_mid_fragment": close_mid_fragment,
    "record": record(int(sys.argv[2]) if len(sys.argv) > 2 else 8),
}


def main():
    scenario = SCENARIOS[sys.argv[1]]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    say("PORT %d" % server.getsockname()[1])
    server.settimeout(30)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        with conn:
            try:
                scenario(conn)
            except OSError:
                pass
        say("DONE")


if __name__ == "__main__":
    main()
