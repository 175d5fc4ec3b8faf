#!/usr/bin/python3
"""Loopback HTTP(S) peer for the HTTP client tests.

Serves well-formed and hostile replies chosen by the first path segment,
and prints every request it receives as one line "REQ {json}" holding the
raw request line and header lines, so tests can check them byte for byte.
Prints "PORT <n>" once it listens.
"""
import argparse
import gzip
import http.server
import json
import os
import socketserver
import ssl
import struct
import sys
import threading
import time
import zlib

ARGS = None
_BOMB = None
_BOMB_LOCK = threading.Lock()


def bomb():
    """Gzip of 32 MiB of zeros. Deflating them at once costs a second of CPU,
    enough on a loaded machine to outlast the client's read time-out: one
    1 MiB chunk, flushed so that it stands alone, is repeated instead."""
    global _BOMB
    with _BOMB_LOCK:
        if _BOMB is None:
            size, piece = 32 << 20, b"\0" * (1 << 20)
            deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
            chunk = deflate.compress(piece) + deflate.flush(zlib.Z_FULL_FLUSH)
            crc = 0
            for _ in range(size // len(piece)):
                crc = zlib.crc32(piece, crc)
            _BOMB = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" +
                     chunk * (size // len(piece)) + b"\x03\x00" +
                     struct.pack("<II", crc, size & 0xFFFFFFFF))
        return _BOMB


class Recorder:
    """Wraps the request stream and keeps every line read from it."""

    def __init__(self, f):
        self._f = f
        self.lines = []

    def readline(self, *args):
        line = self._f.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self._f, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = Recorder(self.rfile)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    # -- helpers ---------------------------------------------------------
    def raw(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.wfile.write(data)
        self.wfile.flush()

    def reply(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        head = "HTTP/1.1 %d X\r\n" % status
        for h in headers:
            head += h + "\r\n"
        if not any(h.lower().startswith("content-length") for h in headers):
            head += "Content-Length: %d\r\n" % len(body)
        head += "Connection: close\r\n\r\n"
        self.raw(head.encode("latin-1") + body)

    def self_url(self, path):
        scheme = "https" if ARGS.tls_cert else "http"
        return "%s://%s:%d/%s" % (scheme, ARGS.self_host, self.server.server_address[1], path)

    def chunked_head(self, extra=""):
        self.raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n")

    # -- routing ---------------------------------------------------------
    def serve(self):
        self.close_connection = True
        raw = b"".join(self.rfile.lines).decode("latin-1")
        print("REQ " + json.dumps({"raw": raw}), flush=True)
        path = self.path.split("?", 1)[0].lstrip("/")
        parts = path.split("/")
        case, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        handler = getattr(self, "case_" + case, None)
        if handler is None and ARGS.default_case:
            handler = getattr(self, "case_" + ARGS.default_case)
        try:
            if handler is None:
                self.reply(ARGS.default_status, ARGS.default_body,
                           ["Content-Type: application/json"])
            else:
                handler(arg)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    # -- well-formed replies -----------------------------------------------
    def case_cl(self, arg):
        self.reply(200, '{"ok":true}')

    def case_cl_lower(self, arg):
        body = b'{"lower":1}'
        self.raw(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body)

    def case_dup_header(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 50\r\n\r\nabc")

    def case_chunked(self, arg):
        self.chunked_head()
        self.raw("5\r\nhello\r\n0\r\n\r\n")

    def case_chunked_multi(self, arg):
        self.chunked_head()
        self.raw("3;name=v\r\nabc\r\nA\r\n0123456789\r\n1\r\nZ\r\n0\r\n\r\n")

    def case_chunked_empty(self, arg):
        self.chunked_head()
        self.raw("0\r\n\r\n")

    def case_gzip(self, arg):
        self.reply(200, gzip.compress(b'{"zipped":"yes"}'), ["Content-Encoding: gzip"])

    def case_zlib(self, arg):
        self.reply(200, zlib.compress(b'{"zlib":"yes"}'), ["Content-Encoding: gzip"])

    def case_gzip_chunked(self, arg):
        data = gzip.compress(b'{"zipped":"chunked"}' * 50)
        self.chunked_head("Content-Encoding: gzip\r\n")
        for i in range(0, len(data), 7):
            piece = data[i:i + 7]
            self.raw(b"%x\r\n" % len(piece) + piece + b"\r\n")
        self.raw("0\r\n\r\n")

    def case_status(self, arg):
        self.reply(int(arg), '{"Code":"Failed","ErrMsg":"bad request"}')

    def case_escaped(self, arg):
        self.reply(200, '{"a":"{\\"b\\":1}","c":"plain \\"q\\""}')

    def case_long_header(self, arg):
        n = int(arg)
        line = "X-Long: " + "a" * (n - 8)
        self.raw("HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 2\r\n\r\nok")

    def case_redirect(self, arg):
        n = int(arg)
        if n <= 0:
            self.reply(200, '{"redirected":true}')
            return
        self.raw("HTTP/1.1 302 Found\r\nServer: t\r\nlocation: " +
                 self.self_url("redirect/%d" % (n - 1)) + "\r\nContent-Length: 0\r\n\r\n")

    # -- hostile replies ---------------------------------------------------
    def case_redirect_loop(self, arg):
        self.raw("HTTP/1.1 302 Found\r\nlocation: " + self.self_url("redirect_loop") +
                 "\r\nContent-Length: 0\r\n\r\n")

    def case_redirect_upper(self, arg):
        self.raw("HTTP/1.1 302 Found\r\nLocation: " + self.self_url("cl") +
                 "\r\nContent-Length: 0\r\n\r\n")

    def case_zero_length(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    def case_no_length(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nServer: t\r\n\r\nabc")

    def case_neg_length(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabcde")

    def case_huge_length(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc")

    def case_big_length(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + "a" * 4096)

    def case_nul_first(self, arg):
        self.reply(200, b'\x00{"Token":{"Id":"T1"}}')

    def case_nul_inside(self, arg):
        self.reply(200, b'{"Token":{"Id":"T1"}}\x00{"Code":"Denied"}')

    def case_short_body(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")

    def case_endless_chunks(self, arg):
        self.chunked_head()
        piece = b"400\r\n" + b"x" * 1024 + b"\r\n"
        while True:
            self.raw(piece)

    def case_huge_chunk(self, arg):
        self.chunked_head()
        self.raw("ffffffffffffffffffffffff\r\nabc\r\n")

    def case_neg_chunk(self, arg):
        self.chunked_head()
        self.raw("-5\r\nabcde\r\n0\r\n\r\n")

    def case_bad_chunk(self, arg):
        self.chunked_head()
        self.raw("zz\r\nabc\r\n0\r\n\r\n")

    def case_blank_flood(self, arg):
        self.chunked_head()
        while True:
            self.raw(b"\r\n" * 512)

    def case_many_headers(self, arg):
        self.raw("HTTP/1.1 200 OK\r\n")
        while True:
            self.raw(b"X-More: v\r\n" * 256)

    def case_gzip_bomb(self, arg):
        self.reply(200, bomb(), ["Content-Encoding: gzip"])

    def case_bad_gzip(self, arg):
        self.reply(200, b"this is not gzip at all", ["Content-Encoding: gzip"])

    def case_slow(self, arg):
        self.raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        while True:
            self.raw("a")
            time.sleep(0.05)

    def case_stall(self, arg):
        time.sleep(30)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def exit_with_parent():
    """A test that crashes cannot stop us: leave when the parent is gone."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--self-host", default="127.0.0.1")
    p.add_argument("--default-status", type=int, default=200)
    p.add_argument("--default-body", default='{"ok":true}')
    p.add_argument("--default-case")
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
