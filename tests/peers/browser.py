#!/usr/bin/python3
"""A scripted browser for sign-in tests.

    browser.py follow URL [MAX_HOPS]
        GETs URL and follows each 3xx Location (https through the system's trust,
        so SSL_CERT_FILE applies; http on a raw socket, one request per connection).
        Prints one JSON line per hop: {"url", "status", "status_line", "location"}.
    browser.py raw PORT [--slow MS]
        Sends standard input to 127.0.0.1:PORT (one byte every MS milliseconds with
        --slow), then prints the whole answer as one JSON string.
    browser.py flood PORT COUNT
        Opens COUNT connections one after another, each sending "GET / HTTP/1.1\\r\\n\\r\\n";
        prints the status line of each answer (or "closed").
"""
import http.client
import json
import socket
import ssl
import sys
import time
import urllib.parse


def raw_exchange(host, port, data, slow_ms=0):
    with socket.create_connection((host, port), timeout=30) as s:
        if slow_ms:
            for b in data:
                s.sendall(bytes([b]))
                time.sleep(slow_ms / 1000)
        else:
            s.sendall(data)
        answer = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            answer += piece
    return answer


def hop(url):
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    if parts.scheme == "http":
        host_header = parts.netloc
        data = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, host_header)).encode()
        answer = raw_exchange(parts.hostname, parts.port or 80, data)
        head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        status_line = head[0]
        location = None
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "location":
                location = value.strip()
        status = int(status_line.split(" ")[1]) if status_line.startswith("HTTP/") else 0
        return status, status_line, location
    conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=ssl.create_default_context(),
                                       timeout=30)
    conn.request("GET", target)
    response = conn.getresponse()
    response.read()
    status_line = "HTTP/%s %d %s" % ("1.1" if response.version == 11 else "1.0", response.status, response.reason)
    location = response.getheader("Location")
    conn.close()
    return response.status, status_line, location


def follow(url, max_hops):
    for _ in range(max_hops):
        status, status_line, location = hop(url)
        print(json.dumps({"url": url, "status": status, "status_line": status_line, "location": location}), flush=True)
        if not (300 <= status < 400 and location):
            return 0
        url = urllib.parse.urljoin(url, location)
    return 1


def main():
    mode = sys.argv[1]
    if mode == "follow":
        return follow(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    if mode == "raw":
        slow = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--slow" else 0
        answer = raw_exchange("127.0.0.1", int(sys.argv[2]), sys.stdin.buffer.read(), slow)
        print(json.dumps(answer.decode("latin-1")), flush=True)
        return 0
    if mode == "flood":
        for _ in range(int(sys.argv[3])):
            try:
                answer = raw_exchange("127.0.0.1", int(sys.argv[2]), b"GET / HTTP/1.1\r\n\r\n")
                line = answer.split(b"\r\n", 1)[0].decode("latin-1") or "closed"
            except OSError:
                line = "closed"
            print(line, flush=True)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
