#!/usr/bin/python3
"""A desktop pipe client written independently of the agent's code.

Its frame codec is the reference the agent's decoder is tested against:
a 4-byte little-endian body length of 1 to 131072, then one JSON value in
UTF-8 (the last repeated member wins, at most 127 nested levels, only white
space after the value), and every identifier member null or a canonical UUID.

Modes:
  oracle                 read {"cases": [{"chunks": [hex, ...]}, ...]} on stdin and
                         print, per case, the values or the error each chunk gives
  connect SOCKET [opts]  connect to the agent's socket, say hello, send commands
                         and print every frame received as one JSON line
Options of connect:
  --version N            protocol version to offer (default 5)
  --own-session          first give this process an audit session of its own
                         (writes /proc/self/loginuid; needs root)
  --command JSON         a message to send after the hello (repeatable)
  --raw-hex HEX          bytes to send as they are, after the hello (repeatable)
  --no-hello             send no hello
  --never-read           never read from the socket; stay connected until killed
  --read-timeout S       how long to wait for frames (default 2)
  --report-pid           print {"pid": ..., "sessionid": ...} first
  --report-file PATH     write that line to PATH instead, before connecting
  --exit-after-connect   exit as soon as the connection is made
  many SOCKET COUNT [S]  with an audit session of its own, open COUNT connections that
                         each got their server_hello, print {"served": COUNT}; then one
                         more, printing {"extra": "closed"|"served"}; then close one and
                         print {"after_close": ...} for a newcomer; stay until killed
                         (S: how long to wait for each hello answer, default 10)
  hold SOCKET COUNT      with an audit session of its own, open COUNT connections one after
                         another, each saying hello; print {"served": N, "closed": M} (closed:
                         ended without a frame) and stay until killed, holding the served ones
"""

import json
import os
import signal
import socket
import struct
import sys
import uuid

MAX_BODY = 131072
MAX_DEPTH = 127
IDENTIFIER_KEYS = {
    "agent_id", "request_id", "account_id", "resource_id",
    "operation_id", "deployment_id", "correlation_id", "resource_revision_id",
}


class FrameError(Exception):
    pass


def _refuse_constant(name):
    raise ValueError("not JSON: " + name)


def _check_depth_and_text(value, depth):
    if isinstance(value, (dict, list)):
        depth += 1
        if depth > MAX_DEPTH:
            raise ValueError("too deep")
        items = value.items() if isinstance(value, dict) else enumerate(value)
        for key, item in items:
            if isinstance(key, str):
                _check_text(key)
            _check_depth_and_text(item, depth)
    elif isinstance(value, str):
        _check_text(value)


def _check_text(text):
    # json.loads lets "\ud800" through; the pipe's JSON is UTF-8 text only.
    text.encode("utf-8")


def parse_body(body):
    """One JSON value by the pipe's reading rules; ValueError otherwise."""
    text = body.decode("utf-8")  # strict: invalid UTF-8 raises
    value = json.loads(text, parse_constant=_refuse_constant)
    _check_depth_and_text(value, 0)
    return value


def is_canonical_identifier(value):
    if value is None:
        return True
    if not isinstance(value, str) or len(value) != 36:
        return False
    try:
        parsed = uuid.UUID(value)
    except ValueError:
        return False
    return str(parsed) == value and parsed.int != 0


def check_identifiers(value):
    if isinstance(value, dict):
        for key, item in value.items():
            if key in IDENTIFIER_KEYS:
                if not is_canonical_identifier(item):
                    return False
            elif not check_identifiers(item):
                return False
        return True
    if isinstance(value, list):
        return all(check_identifiers(item) for item in value)
    return True


class Decoder:
    def __init__(self):
        self.buffer = b""
        self.poisoned = False

    def feed(self, chunk):
        """The values completed by this chunk, or raises FrameError(name)."""
        if self.poisoned:
            raise FrameError("Poisoned")
        self.buffer += chunk
        values = []
        while len(self.buffer) >= 4:
            (length,) = struct.unpack("<I", self.buffer[:4])
            if length == 0:
                self._poison("Empty")
            if length > MAX_BODY:
                self._poison("TooLarge")
            if len(self.buffer) < 4 + length:
                break
            body = self.buffer[4:4 + length]
            try:
                value = parse_body(body)
            except (ValueError, RecursionError):
                self._poison("Invalid")
            if not check_identifiers(value):
                self._poison("Invalid")
            values.append(value)
            self.buffer = self.buffer[4 + length:]
        return values

    def _poison(self, name):
        self.poisoned = True
        self.buffer = b""
        raise FrameError(name)


def encode_message(message):
    """A message (a dict) as one frame; "type" first as the agent writes it."""
    if isinstance(message, dict) and "type" in message:
        ordered = {"type": message["type"]}
        ordered.update((k, v) for k, v in message.items() if k != "type")
        message = ordered
    body = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if not body:
        raise FrameError("Empty")
    if len(body) > MAX_BODY:
        raise FrameError("TooLarge")
    return struct.pack("<I", len(body)) + body


def hello(version, binary_version="0.1.101"):
    return {"type": "client_hello",
            "payload": {"protocol_version": version, "binary_version": binary_version}}


def command(kind, **fields):
    payload = {"request_id": str(uuid.uuid4())}
    payload.update(fields)
    return {"type": "command", "payload": {"type": kind, "payload": payload}}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def run_oracle():
    cases = json.load(sys.stdin)["cases"]
    results = []
    for case in cases:
        decoder = Decoder()
        steps = []
        for chunk in case["chunks"]:
            try:
                steps.append({"values": [compact(v) for v in decoder.feed(bytes.fromhex(chunk))]})
            except FrameError as error:
                steps.append({"error": str(error)})
        results.append(steps)
    json.dump({"results": results}, sys.stdout)
    return 0


def take_own_session():
    # An audit session starts when loginuid is first written; the kernel
    # gives the process a fresh session id, inherited by its children.
    with open("/proc/self/loginuid", "w") as f:
        f.write("0")


def run_connect(args):
    path = args.pop(0)
    version = 5
    own_session = False
    messages = []
    send_hello = True
    never_read = False
    read_timeout = 2.0
    report_pid = False
    report_file = None
    exit_after_connect = False
    while args:
        flag = args.pop(0)
        if flag == "--version":
            version = int(args.pop(0))
        elif flag == "--own-session":
            own_session = True
        elif flag == "--command":
            messages.append(encode_message(json.loads(args.pop(0))))
        elif flag == "--raw-hex":
            messages.append(bytes.fromhex(args.pop(0)))
        elif flag == "--no-hello":
            send_hello = False
        elif flag == "--never-read":
            never_read = True
        elif flag == "--read-timeout":
            read_timeout = float(args.pop(0))
        elif flag == "--report-pid":
            report_pid = True
        elif flag == "--report-file":
            report_file = args.pop(0)
        elif flag == "--exit-after-connect":
            exit_after_connect = True
        else:
            print("unknown option " + flag, file=sys.stderr)
            return 2
    if own_session:
        take_own_session()
    if report_pid or report_file:
        with open("/proc/self/sessionid") as f:
            session = int(f.read().strip())
        line = compact({"pid": os.getpid(), "sessionid": session})
        if report_file:
            with open(report_file + ".tmp", "w") as f:
                f.write(line)
            os.rename(report_file + ".tmp", report_file)
        else:
            print(line, flush=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    if exit_after_connect:
        return 0
    try:
        if send_hello:
            sock.sendall(encode_message(hello(version)))
        for message in messages:
            sock.sendall(message)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the agent closed first; what it sent is still read below
    if never_read:
        while True:
            signal.pause()
    sock.settimeout(read_timeout)
    decoder = Decoder()
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            print(compact({"end": "timeout"}), flush=True)
            return 0
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            print(compact({"end": "closed"}), flush=True)
            return 0
        try:
            for value in decoder.feed(chunk):
                print(compact({"frame": value}), flush=True)
        except FrameError as error:
            print(compact({"end": "frame_error", "error": str(error)}), flush=True)
            return 1


def open_served(path, timeout=10.0):
    """A connection that said hello (version 2) and got its answer, or None."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        # The agent may close a refused connection before the hello is out.
        sock.sendall(encode_message(hello(2)))
    except OSError:
        sock.close()
        return None
    sock.settimeout(timeout)
    decoder = Decoder()
    while True:
        try:
            chunk = sock.recv(65536)
        except (OSError, socket.timeout):
            chunk = b""
        if not chunk:
            sock.close()
            return None
        if decoder.feed(chunk):
            return sock


def run_many(args):
    path = args.pop(0)
    count = int(args.pop(0))
    timeout = float(args.pop(0)) if args else 10.0
    take_own_session()
    socks = []
    for i in range(count):
        sock = open_served(path, timeout)
        if sock is None:
            print(compact({"served": i}), flush=True)
            return 1
        socks.append(sock)
    print(compact({"served": count}), flush=True)
    extra = open_served(path)
    print(compact({"extra": "closed" if extra is None else "served"}), flush=True)
    socks.pop().close()
    # The agent notices the close on its own time: try a few times.
    newcomer = None
    for _ in range(100):
        newcomer = open_served(path)
        if newcomer is not None:
            break
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        signal.pause()
    print(compact({"after_close": "closed" if newcomer is None else "served"}), flush=True)
    while True:
        signal.pause()


def run_hold(args):
    path = args.pop(0)
    count = int(args.pop(0))
    take_own_session()
    held = []
    closed = 0
    for _ in range(count):
        sock = open_served(path)
        if sock is None:
            closed += 1
        else:
            held.append(sock)
    print(compact({"served": len(held), "closed": closed}), flush=True)
    while True:
        signal.pause()


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    mode = argv.pop(0)
    if mode == "oracle":
        return run_oracle()
    if mode == "connect":
        return run_connect(argv)
    if mode == "many":
        signal.signal(signal.SIGALRM, lambda *_: None)
        return run_many(argv)
    if mode == "hold":
        return run_hold(argv)
    print("unknown mode " + mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
