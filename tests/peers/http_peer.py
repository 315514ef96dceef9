#!/usr/bin/python3
"""A scripted HTTP/1.1 (and HTTPS) server for tests: an independent peer.

    http_peer.py SCRIPT.json

The script:
    {"bind": "127.0.0.1", "port": 0,              # where to listen
     "tls": {"cert": "a.pem", "key": "a.key",     # optional: serve HTTPS
             "by_sni": {"name": {"cert": ..., "key": ...}}},
     "log": "requests.jsonl",                     # one JSON line per event
     "routes": {"/path": ROUTE, ...},             # matched on the path without query
     "default": ROUTE}
A ROUTE:
    "status", "reason", "headers": [[name, value], ...],
    "body" (text) or "body_size" (that many "x"), "chunked": true, "chunk_size",
    "delay_ms" (before the answer), "drip_ms" (between body pieces of "chunk_size"),
    "after_file" (hold the answer until that file exists, at most "after_file_ms",
    60000 by default; past that the answer is 503 "Gate Closed"),
    "close_after" (bytes of the answer, then close), "rst" (reset instead of answering),
    "silent" (read the request, never answer), "raw" (the whole answer as given),
    "pad_headers" (about that many bytes of extra header lines),
    "no_length" (no Content-Length: the body ends when the connection closes).
A release server's routes also have:
    "file" (the body is that file, read and sent in pieces of "chunk_size" as
    it goes, so large bundles are never held whole; Content-Length is its size),
    "short_body" (send only that many body bytes of the announced body, then close),
    "redirect" (a location: status "status" or 302 with that Location, no body).
It prints its port, then serves until killed. Log lines: {"event": "request",
"time", "sni", "method", "target", "headers": [[name, value], ...] (raw, in order),
"body_length", "body_sha256"}, and {"event": "aborted", "target"} when the
client went away before the whole answer was sent.
"""
import hashlib
import itertools
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

LOCK = threading.Lock()


def log(script, **fields):
    path = script.get("log")
    if not path:
        return
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(fields) + "\n")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
        if len(data) > 4 * 1024 * 1024:
            return None
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    body = rest
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return method, target, headers, body[:length]


def answer_bytes(route):
    if "raw" in route:
        return route["raw"].encode("latin-1"), b"", False
    status = route.get("status", 302 if "redirect" in route else 200)
    reason = route.get("reason", "Found" if "redirect" in route else "OK")
    body = route["body"].encode() if "body" in route else b"x" * route.get("body_size", 0)
    length = os.path.getsize(route["file"]) if "file" in route else len(body)
    headers = [list(h) for h in route.get("headers", [])]
    if "redirect" in route:
        headers.append(["Location", route["redirect"]])
    pad = route.get("pad_headers", 0)
    i = 0
    while pad > 0:
        value = "p" * min(1000, pad)
        headers.append(["X-Pad-%d" % i, value])
        pad -= len(value) + len("X-Pad-%d" % i) + 4
        i += 1
    chunked = route.get("chunked", False)
    names = {h[0].lower() for h in headers}
    if chunked:
        headers.append(["Transfer-Encoding", "chunked"])
    elif "content-length" not in names and not route.get("no_length", False):
        headers.append(["Content-Length", str(length)])
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    return head.encode("latin-1"), body, chunked


def file_pieces(route):
    size = route.get("chunk_size", 4096)
    with open(route["file"], "rb") as f:
        while True:
            part = f.read(size)
            if not part:
                return
            yield part


def cut_short(parts, limit):
    """The body pieces up to `limit` bytes in all."""
    for part in parts:
        if limit <= 0:
            return
        yield part[:limit]
        limit -= len(part)


def pieces(route, body, chunked):
    size = route.get("chunk_size", 4096)
    parts = [body[i:i + size] for i in range(0, len(body), size)] or []
    if not chunked:
        return parts
    out = [b"%x\r\n%s\r\n" % (len(p), p) for p in parts]
    out.append(b"0\r\n\r\n")
    return out


def wait_for_file(path, limit_ms):
    """Whether `path` appeared within `limit_ms` (a test opens the gate)."""
    deadline = time.monotonic() + limit_ms / 1000
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        # Fine enough that a benchmark timing from the gate's opening sees
        # little of this wait.
        time.sleep(0.002)
    return True


class Handler(socketserver.BaseRequestHandler):
    def receive(self):
        """The connection (after the TLS handshake when the script has "tls"),
        the server name the client asked for, and the request; None when the
        handshake or the request failed."""
        conn = self.request
        sni = None
        if self.server.tls is not None:
            try:
                conn = self.server.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                log(self.server.script, event="tls_failed", time=time.time())
                return None
            sni = getattr(conn, "vt_sni", None)
        try:
            request = read_request(conn)
        except (OSError, ValueError):
            return None
        if request is None:
            return None
        return conn, sni, request

    def handle(self):
        script = self.server.script
        received = self.receive()
        if received is None:
            return
        conn, sni, (method, target, headers, body) = received
        log(script, event="request", time=time.time(), sni=sni, method=method, target=target,
            headers=headers, body_length=len(body), body_sha256=hashlib.sha256(body).hexdigest())
        path = target.split("?", 1)[0]
        route = script.get("routes", {}).get(path, script.get("default", {"status": 404, "reason": "Not Found"}))
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000)
        if "after_file" in route and not wait_for_file(route["after_file"], route.get("after_file_ms", 60000)):
            route = {"status": 503, "reason": "Gate Closed"}
        if route.get("silent"):
            time.sleep(3600)
            return
        if route.get("rst"):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        head, body, chunked = answer_bytes(route)
        if "file" in route:
            body_parts = file_pieces(route)
        else:
            body_parts = pieces(route, body, chunked)
        if "short_body" in route:
            body_parts = cut_short(body_parts, route["short_body"])
        parts = itertools.chain([head], body_parts)
        limit = route.get("close_after")
        sent = 0
        try:
            for i, part in enumerate(parts):
                if limit is not None and sent + len(part) > limit:
                    conn.sendall(part[:limit - sent])
                    conn.close()
                    return
                conn.sendall(part)
                sent += len(part)
                if i > 0 and route.get("drip_ms"):
                    time.sleep(route["drip_ms"] / 1000)
            if "short_body" in route:
                conn.close()
                return
        except OSError:
            log(script, event="aborted", time=time.time(), target=target)
            return
        try:
            if self.server.tls is not None:
                conn = conn.unwrap()
            conn.shutdown(socket.SHUT_WR)
        except (OSError, ValueError):
            pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def context_for(entry):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(entry["cert"], entry["key"])
    return ctx


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    bind = script.get("bind", "127.0.0.1")
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    Server.address_family = family
    server = Server((bind, script.get("port", 0)), Handler)
    server.script = script
    server.tls = None
    server.by_sni = {}
    if "tls" in script:
        server.tls = context_for(script["tls"])
        server.by_sni = {name: context_for(e) for name, e in script["tls"].get("by_sni", {}).items()}

        def remember(sock, name, ctx):
            sock.vt_sni = name
            chosen = server.by_sni.get(name)
            if chosen is not None:
                sock.context = chosen

        server.tls.sni_callback = remember
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
