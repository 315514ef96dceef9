#!/usr/bin/python3
"""A fake agent for the desktop app's IPC worker, on a Unix socket.

It uses desktop_client.py's frame codec (written apart from the C++ code),
answers each connection's hello by its mode, plays the golden agent frames
of the negotiated version (written by the agent's own C++ writers) in the
same write as its hello, and records every message it receives after the
hello, one JSON line each.

  fake_agent.py SOCKET MODE [--accept V,V] [--golden FILE] [--record FILE] [--binary-version V]
                [--bytes FILE] [--listener-exits]

--binary-version: the agent version its hello names (default 0.1.101).
--bytes: when a connection ends, the number of bytes it received, one line each.
--listener-exits: the process that listens forks a child to serve and exits
  once "ready" is printed, so a client finds the socket's listener gone; the
  child ends when its standard output is closed.

Modes:
  accept          answer an offer listed in --accept (default all) with it, close on others
  other-version   answer every offer with version 9
  close-on-hello  close every connection once its hello arrived
  silent          read the hello, answer nothing
  never-read      answer, play the frames, then never read again
  exit-mid-frame  answer, play the frames, read the first requests, write half a frame and exit
Prints "ready" once it listens.
"""

import asyncio
import json
import os
import select
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_client  # noqa: E402


def golden_frames(path, version):
    if not path:
        return b""
    out = b""
    with open(path) as f:
        for line in f:
            v, hexed = line.split()
            if int(v) == version and not bytes.fromhex(hexed)[4:].startswith(b'{"type":"server_hello"'):
                out += bytes.fromhex(hexed)
    return out


async def serve(args):
    mode = args["mode"]
    accepted = args["accept"]
    record = open(args["record"], "a") if args["record"] else None
    byte_counts = open(args["bytes"], "a") if args["bytes"] else None

    async def handle(reader, writer):
        counted = [0]
        try:
            await converse(reader, writer, counted)
        finally:
            if byte_counts:
                byte_counts.write(f"{counted[0]}\n")
                byte_counts.flush()

    async def converse(reader, writer, counted):
        decoder = desktop_client.Decoder()
        hello_seen = False
        received = 0
        first_requests = 0
        try:
            while True:
                if hello_seen and mode == "never-read":
                    await asyncio.sleep(3600)
                chunk = await reader.read(4096)
                if not chunk:
                    break
                counted[0] += len(chunk)
                for value in decoder.feed(chunk):
                    if not hello_seen:
                        hello_seen = True
                        offer = value["payload"]["protocol_version"]
                        if record:
                            record.write(json.dumps({"offer": offer}) + "\n")
                            record.flush()
                        if mode == "close-on-hello" or (mode == "accept" and accepted and offer not in accepted):
                            writer.close()
                            return
                        if mode == "silent":
                            continue
                        answer = 9 if mode == "other-version" else offer
                        reply = desktop_client.encode_message(
                            {"type": "server_hello",
                             "payload": {"protocol_version": answer, "binary_version": args["binary_version"]}})
                        writer.write(reply + golden_frames(args["golden"], offer))
                        await writer.drain()
                        first_requests = 3 if offer >= 3 else 2
                        continue
                    if record:
                        record.write(desktop_client.compact(value) + "\n")
                        record.flush()
                    received += 1
                    if mode == "exit-mid-frame" and received == first_requests:
                        # Everything sent to it has been read: the end is a close, not a reset.
                        writer.write(desktop_client.encode_message(
                            {"type": "event", "payload": {"type": "state_changed"}})[:7])
                        await writer.drain()
                        os._exit(0)
        except desktop_client.FrameError:
            pass
        writer.close()

    if args["listener"] is not None:
        server = await asyncio.start_unix_server(handle, sock=args["listener"])
    else:
        server = await asyncio.start_unix_server(handle, path=args["socket"])
        print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    args = {"socket": argv[1], "mode": argv[2], "accept": None, "golden": None, "record": None,
            "binary_version": "0.1.101", "bytes": None, "listener": None}
    exits = "--listener-exits" in argv[3:]
    rest = [a for a in argv[3:] if a != "--listener-exits"]
    while rest:
        flag, value, rest = rest[0], rest[1], rest[2:]
        if flag == "--accept":
            args["accept"] = [int(v) for v in value.split(",")]
        elif flag == "--golden":
            args["golden"] = value
        elif flag == "--record":
            args["record"] = value
        elif flag == "--binary-version":
            args["binary_version"] = value
        elif flag == "--bytes":
            args["bytes"] = value
    if exits:
        # The peer a client sees is the process that called listen().
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(args["socket"])
        listener.listen()
        if os.fork() != 0:
            print("ready", flush=True)
            os._exit(0)
        args["listener"] = listener

        def end_with_output():
            p = select.poll()
            p.register(sys.stdout.fileno(), 0)
            p.poll()  # POLLERR once the reading end is closed
            os._exit(0)

        threading.Thread(target=end_with_output, daemon=True).start()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
