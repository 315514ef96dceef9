#!/usr/bin/python3
"""An independent WebSocket server (Debian's python3-websockets) for the
client's smoke test.

Prints its port, then one JSON line per event: "headers" (the upgrade
request's header lines, in order), "pong" (the answer to its 8-byte ping),
"message" (each message, echoed back) and "closed" (the client's close code
and reason).

With --tunnel it plays the tunnel server instead: the first message must be a
binary client_hello, which python3-msgpack decodes ("hello": its fields, the
token only as its length); it answers with a server_welcome and then waits
for the client's close. The websockets server refuses unmasked client frames,
so a hello that arrives at all was masked.
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets

try:
    import msgpack
except ImportError:  # only --tunnel needs it
    msgpack = None


ARGS = None


def emit(**fields):
    if ARGS is None or not ARGS.quiet:
        print(json.dumps(fields), flush=True)


async def handler(ws, path=None):
    emit(event="headers", headers=[[k, v] for k, v in ws.request_headers.raw_items()])
    try:
        waiter = await ws.ping(b"12345678")
        await asyncio.wait_for(waiter, 5)
        emit(event="pong", length=8)
        async for message in ws:
            emit(event="message", binary=isinstance(message, bytes), length=len(message))
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    emit(event="closed", code=ws.close_code, reason=ws.close_reason)


HELLO_FIELDS = ["type", "protocol_version", "token", "client_version", "capabilities", "nonce"]


def hello_fields(data):
    value = msgpack.unpackb(data, raw=False)
    if isinstance(value, list):
        value = dict(zip(HELLO_FIELDS, value))
    fields = {k: v for k, v in value.items() if k != "token"}
    fields["token_length"] = len(value.get("token") or "")
    return fields


async def heartbeat(ws):
    """An 8-byte ping every --ping-ms, as the tunnel server's heartbeat."""
    while True:
        await asyncio.sleep(ARGS.ping_ms / 1000)
        await ws.ping(b"heartbt!")


async def tunnel_handler(ws, path=None):
    emit(event="headers", headers=[[k, v] for k, v in ws.request_headers.raw_items()])
    try:
        first = await asyncio.wait_for(ws.recv(), 5)
        if not isinstance(first, bytes):
            emit(event="text")
            await ws.close(1002, "text")
        else:
            emit(event="hello", **hello_fields(first))
            welcome = {"type": "server_welcome", "protocol_version": 1,
                       "connection_id": "c0ffee00-0000-4000-8000-000000000001", "traffic_allowed": True,
                       "traffic_blocked_reason": None, "heartbeat_interval_ms": ARGS.ping_ms or 10000,
                       "accepted_capabilities": []}
            await ws.send(msgpack.packb(welcome, use_bin_type=True))
            pinger = asyncio.ensure_future(heartbeat(ws)) if ARGS.ping_ms else None
            try:
                async for message in ws:
                    emit(event="message", binary=isinstance(message, bytes), length=len(message))
            finally:
                if pinger:
                    pinger.cancel()
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    emit(event="closed", code=ws.close_code, reason=ws.close_reason)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="PEM chain: serve wss")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--tunnel", action="store_true", help="play the tunnel server's handshake")
    parser.add_argument("--ping-ms", type=int, default=0,
                        help="with --tunnel: the welcome's heartbeat interval, and a ping that often")
    parser.add_argument("--quiet", action="store_true", help="print only the port")
    global ARGS
    args = ARGS = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    async with websockets.serve(tunnel_handler if args.tunnel else handler, args.host, args.port, compression=None, ping_interval=None,
                                ssl=tls) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
