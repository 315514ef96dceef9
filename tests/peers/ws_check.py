#!/usr/bin/python3
"""An independent WebSocket server (Debian's python3-websockets) for the
client's smoke test.

Prints its port, then one JSON line per event: "headers" (the upgrade
request's header lines, in order), "pong" (the answer to its 8-byte ping),
"message" (each message, echoed back) and "closed" (the client's close code
and reason).
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


def emit(**fields):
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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", help="PEM chain: serve wss")
    parser.add_argument("--key", help="PEM private key of --cert")
    args = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, args.host, args.port, compression=None, ping_interval=None,
                                ssl=tls) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
