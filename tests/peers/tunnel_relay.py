#!/usr/bin/python3
"""A tunnel server that relays a user port to one local origin, for the live
demo and its integration test. Independent of the agent's code: Debian's
python3-websockets serves the WebSocket (wss with --cert/--key) and
python3-msgpack encodes the tunnel messages as maps keyed by wire names.

    tunnel_relay.py --token-file FILE [--cert PEM --key PEM] [--origin-port N]
                    [--origin-host IPV4] [--origin-scheme http|tcp] [--ping-ms N]
                    [--bind IPV4] [--port N] [--user-port N] [--log FILE]

--bind and --port name where the tunnel listens (default 127.0.0.1, any free
port); --user-port fixes the user port (on 127.0.0.1), so that a relay
restarted by a test is found where the last one was.

Prints one JSON line {"port": P, "user_port": U} once both listen, then
serves until killed.

What it does with an agent:
  - the first message must be a client_hello whose token is exactly the one
    in --token-file; any other token gets server_reject auth_failed and a
    close (the token itself is never logged, only whether it matched);
  - a server_welcome with heartbeat --ping-ms that accepts the capability
    "custom_http_resources.v1" when the agent offers it, then an 8-byte ping that often;
  - a resource_desired_state_page_request is answered with one page holding
    one item: the origin http://127.0.0.1:<origin-port> (no item without
    --origin-port);
  - an agent welcomed while another is connected replaces it: the older
    connection is closed, and with it the user connections of its streams
    (as a server does when an agent comes back after a silent network);
  - the agent's resource_agent_ack is answered with "recorded"; an accepted
    item becomes the route of the user port;
  - each connection on the user port becomes a resource_stream_open on that
    route; once the agent accepts it, bytes are relayed both ways within the
    windows each side advertised; the agent's stream_close or stream_reset
    closes the user's connection, the user's end sends stream_close. A user
    connection that arrives before the route is ready waits for it (10 s).

Log lines (--log, one JSON object each): "listening", "connected",
"hello" (token_matched, capabilities), "welcome", "rejected", "page_request",
"page", "ack" (disposition), "route_ready", "user_connected", "stream_open",
"stream_result" (accepted, error_code, message), "stream_closed", "ping",
"message" (any other kind), "closed" (code, reason).
"""
import argparse
import asyncio
import json
import ssl
import sys
import time

import msgpack
import websockets

ARGS = None
TOKEN = ""
LOG_START = time.monotonic()
RESOURCE = {
    "resource_id": "8b7e0c1a-5d2f-4a3b-9c6d-0e1f2a3b4c5d",
    "resource_generation": 1,
    "deployment_id": "6a5b4c3d-2e1f-4a0b-8c9d-7e6f5a4b3c2d",
    "deployment_generation": 1,
    "resource_revision_id": "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b",
    "resource_revision_number": 1,
}
# Of what the agent offers, the relay takes only the resources it serves.
ACCEPTED_CAPABILITIES = ["custom_http_resources.v1"]
# A state token is 64 lower-case hex digits.
DESIRED_STATE_TOKEN = "d3" * 32
WINDOW = 256 * 1024
CHUNK = 16 * 1024


# The agent writes each message as an array: the kind's wire name, then its
# fields in this order (a map form carries the same names as keys).
FIELDS = {
    "client_hello": ["protocol_version", "token", "client_version", "capabilities", "nonce"],
    "resource_desired_state_page_request": ["protocol_version", "desired_state_token", "cursor"],
    "resource_agent_ack": ["protocol_version", "desired_state_token", "resource_id", "deployment_id",
                           "deployment_generation", "resource_revision_id", "disposition"],
    "stream_open_result": ["protocol_version", "stream_id", "accepted", "error_code", "message",
                           "initial_window_bytes"],
    "stream_data": ["protocol_version", "stream_id", "data"],
    "stream_window_update": ["protocol_version", "stream_id", "bytes"],
    "stream_flush": ["protocol_version", "stream_id"],
    "stream_close": ["protocol_version", "stream_id", "reason"],
    "stream_reset": ["protocol_version", "stream_id", "reason"],
    "tunnel_error": ["protocol_version", "stream_id", "code", "message"],
}


def decode(data):
    value = msgpack.unpackb(data, raw=False)
    if isinstance(value, list) and value and isinstance(value[0], str):
        return dict(zip(["type"] + FIELDS.get(value[0], []), value))
    return value if isinstance(value, dict) else {}


def log(event, **fields):
    if not ARGS.log:
        return
    line = {"t_ms": int((time.monotonic() - LOG_START) * 1000), "event": event}
    line.update(fields)
    with open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(json.dumps(line) + "\n")


def pack(kind, **fields):
    message = {"type": kind, "protocol_version": 1}
    message.update(fields)
    return msgpack.packb(message, use_bin_type=True)


# Every message the relay sends, built in one place (--print-samples shows them).
def welcome_message(accepted):
    return pack("server_welcome", connection_id="c0ffee00-0000-4000-8000-00000000d3e0", traffic_allowed=True,
                traffic_blocked_reason=None, heartbeat_interval_ms=ARGS.ping_ms, accepted_capabilities=accepted)


def reject_message():
    return pack("server_reject", code="auth_failed", message="access token not accepted")


def page_message():
    return pack("resource_desired_state_page", desired_state_token=DESIRED_STATE_TOKEN, items=page_items(),
                next_cursor=None)


def ack_result_message(resource_id, deployment_id):
    return pack("resource_agent_ack_result", resource_id=resource_id, deployment_id=deployment_id, outcome="recorded")


def stream_open_message(stream_id):
    fields = {k: RESOURCE[k] for k in ("resource_id", "deployment_id", "deployment_generation",
                                       "resource_revision_id", "resource_revision_number")}
    return pack("resource_stream_open", stream_id=stream_id, initial_window_bytes=WINDOW, **fields)


def data_message(stream_id, data):
    return pack("stream_data", stream_id=stream_id, data=data)


def window_message(stream_id, n):
    return pack("stream_window_update", stream_id=stream_id, bytes=n)


def close_message(stream_id):
    return pack("stream_close", stream_id=stream_id, reason=None)


class Stream:
    def __init__(self, stream_id, writer):
        self.id = stream_id
        self.writer = writer
        self.result = asyncio.get_running_loop().create_future()
        self.credit = 0  # bytes the agent still takes
        self.credit_changed = asyncio.Event()
        self.closed = asyncio.Event()

    def add_credit(self, n):
        self.credit += n
        self.credit_changed.set()


class Agent:
    """The one connected agent: its socket, its route and its streams."""

    def __init__(self, ws):
        self.ws = ws
        self.streams = {}
        self.next_stream_id = 1

    async def send(self, message):
        await self.ws.send(message)


CURRENT = {"agent": None}
ROUTE_READY = None  # an asyncio.Event, set while an agent holds the route


async def heartbeat(ws):
    while True:
        await asyncio.sleep(ARGS.ping_ms / 1000)
        log("ping")
        await ws.ping(b"heartbt!")


def page_items():
    if not ARGS.origin_port:
        return []
    item = dict(RESOURCE)
    host = ARGS.origin_host
    kind = "ipv4_loopback" if host.startswith("127.") else "ipv4_private"
    item.update({"intent": "active", "origin_scheme": ARGS.origin_scheme, "origin_host_kind": kind,
                 "origin_host": host, "origin_port": ARGS.origin_port, "access_mode": "open"})
    return [item]


def disposition_text(disposition):
    if isinstance(disposition, list) and disposition and all(isinstance(x, str) for x in disposition):
        return "/".join(disposition)
    if isinstance(disposition, dict):
        status = disposition.get("status")
        code = disposition.get("code")
        return status + ("/" + code if code else "") if isinstance(status, str) else repr(disposition)
    return repr(disposition)


async def on_message(agent, message):
    kind = message.get("type")
    if kind == "resource_desired_state_page_request":
        log("page_request", cursor=message.get("cursor"))
        await agent.send(page_message())
        log("page", items=len(page_items()))
    elif kind == "resource_agent_ack":
        disposition = disposition_text(message.get("disposition"))
        log("ack", resource_id=message.get("resource_id"), disposition=disposition)
        await agent.send(ack_result_message(message.get("resource_id", ""), message.get("deployment_id", "")))
        if disposition == "accepted" and message.get("resource_id") == RESOURCE["resource_id"]:
            ROUTE_READY.set()
            log("route_ready")
    elif kind == "stream_open_result":
        stream = agent.streams.get(message.get("stream_id"))
        if stream and not stream.result.done():
            stream.result.set_result(message)
    elif kind == "stream_data":
        stream = agent.streams.get(message.get("stream_id"))
        if stream:
            data = message.get("data") or b""
            stream.writer.write(data)
            await stream.writer.drain()
            await agent.send(window_message(stream.id, len(data)))
    elif kind == "stream_window_update":
        stream = agent.streams.get(message.get("stream_id"))
        if stream:
            stream.add_credit(int(message.get("bytes", 0)))
    elif kind in ("stream_close", "stream_reset"):
        stream = agent.streams.pop(message.get("stream_id"), None)
        if stream:
            log("stream_closed", stream_id=stream.id, by="agent", kind=kind, reason=message.get("reason"))
            stream.closed.set()
            if not stream.result.done():
                stream.result.set_result({"accepted": False, "error_code": kind})
            stream.writer.close()
    else:
        log("message", kind=kind)


async def tunnel_handler(ws, path=None):
    log("connected", path=path)
    pinger = None
    try:
        first = await asyncio.wait_for(ws.recv(), 5)
        hello = decode(first) if isinstance(first, bytes) else {}
        matched = hello.get("type") == "client_hello" and hello.get("token") == TOKEN
        log("hello", token_matched=matched, capabilities=hello.get("capabilities"))
        if not matched:
            await ws.send(reject_message())
            log("rejected")
            await ws.close(1008, "auth_failed")
            return
        offered = hello.get("capabilities") or []
        accepted = [c for c in ACCEPTED_CAPABILITIES if c in offered]
        await ws.send(welcome_message(accepted))
        log("welcome", heartbeat_interval_ms=ARGS.ping_ms, accepted_capabilities=accepted)
        agent = Agent(ws)
        previous = CURRENT["agent"]
        CURRENT["agent"] = agent
        ROUTE_READY.clear()
        if previous is not None:
            log("replaced")
            asyncio.ensure_future(previous.ws.close(1001, "replaced"))
            for stream in previous.streams.values():
                stream.closed.set()
                stream.writer.close()
            previous.streams.clear()
        pinger = asyncio.ensure_future(heartbeat(ws))
        async for data in ws:
            if isinstance(data, bytes):
                await on_message(agent, decode(data))
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    finally:
        if pinger:
            pinger.cancel()
        agent = CURRENT["agent"]
        if agent is not None and agent.ws is ws:
            CURRENT["agent"] = None
            ROUTE_READY.clear()
            for stream in agent.streams.values():
                stream.writer.close()
        log("closed", code=ws.close_code, reason=ws.close_reason)


async def user_to_agent(agent, stream, reader):
    while not stream.closed.is_set():
        while stream.credit <= 0:
            stream.credit_changed.clear()
            await stream.credit_changed.wait()
        data = await reader.read(min(CHUNK, stream.credit))
        if not data:
            if agent.streams.pop(stream.id, None) is not None:
                log("stream_closed", stream_id=stream.id, by="user")
                await agent.send(close_message(stream.id))
            return
        stream.credit -= len(data)
        await agent.send(data_message(stream.id, data))


async def user_handler(reader, writer):
    try:
        if not await serve_user(reader, writer):
            writer.close()
    except BaseException:
        # Whatever else ended the stream, the user sees its connection close.
        writer.close()
        raise


async def serve_user(reader, writer):
    log("user_connected")
    # The route can go between the wake-up and the open (the agent's session
    # ended meanwhile): wait again within the same deadline.
    deadline = time.monotonic() + 10
    agent = None
    while agent is None:
        try:
            await asyncio.wait_for(ROUTE_READY.wait(), max(0.0, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            log("stream_result", accepted=False, error_code="no_route", message="the route never became ready")
            return False
        agent = CURRENT["agent"] if ROUTE_READY.is_set() else None
        if agent is None:
            await asyncio.sleep(0.01)
    stream = Stream(agent.next_stream_id, writer)
    agent.next_stream_id += 2
    agent.streams[stream.id] = stream
    try:
        await agent.send(stream_open_message(stream.id))
    except websockets.ConnectionClosed:
        agent.streams.pop(stream.id, None)
        return False
    log("stream_open", stream_id=stream.id)
    try:
        result = await asyncio.wait_for(stream.result, 10)
    except asyncio.TimeoutError:
        result = {"accepted": False, "error_code": "timeout"}
    log("stream_result", stream_id=stream.id, accepted=bool(result.get("accepted")),
        error_code=result.get("error_code"), message=result.get("message"))
    if not result.get("accepted"):
        agent.streams.pop(stream.id, None)
        return False
    stream.add_credit(int(result.get("initial_window_bytes", 0)))
    try:
        await user_to_agent(agent, stream, reader)
    except (ConnectionError, websockets.ConnectionClosed):
        return False
    # The user ended its side: what the agent still sends goes to it until
    # the agent closes the stream too.
    return True


def print_samples():
    ARGS.origin_port = ARGS.origin_port or 8080
    samples = [("server_welcome", welcome_message(ACCEPTED_CAPABILITIES)), ("server_reject", reject_message()),
               ("resource_desired_state_page", page_message()),
               ("resource_agent_ack_result", ack_result_message(RESOURCE["resource_id"], RESOURCE["deployment_id"])),
               ("resource_stream_open", stream_open_message(1)), ("stream_data", data_message(1, b"GET / HTTP/1.1")),
               ("stream_window_update", window_message(1, 14)), ("stream_close", close_message(1))]
    for kind, data in samples:
        print(kind, data.hex())


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token-file", help="the one access token to accept")
    parser.add_argument("--print-samples", action="store_true",
                        help="print every kind of message the relay sends ({\"kind\", \"hex\"} lines) and exit")
    parser.add_argument("--cert", help="PEM chain: serve wss")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--origin-port", type=int, default=0, help="the local origin published as the one item")
    parser.add_argument("--origin-host", default="127.0.0.1", help="the origin's IPv4 address")
    parser.add_argument("--origin-scheme", default="http", choices=["http", "tcp"], help="the origin's scheme")
    parser.add_argument("--bind", default="127.0.0.1", help="the tunnel's listening address")
    parser.add_argument("--port", type=int, default=0, help="the tunnel's port (default: any free one)")
    parser.add_argument("--user-port", type=int, default=0, help="the user port (default: any free one)")
    parser.add_argument("--ping-ms", type=int, default=10000, help="heartbeat interval")
    parser.add_argument("--log", help="JSON lines of what happens")
    global ARGS, TOKEN, ROUTE_READY
    ARGS = parser.parse_args()
    if ARGS.print_samples:
        print_samples()
        return
    if not ARGS.token_file:
        parser.error("--token-file is required")
    with open(ARGS.token_file, encoding="utf-8") as f:
        TOKEN = f.read().strip()
    ROUTE_READY = asyncio.Event()
    tls = None
    if ARGS.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(ARGS.cert, ARGS.key)
    user = await asyncio.start_server(user_handler, "127.0.0.1", ARGS.user_port, reuse_address=True)
    async with websockets.serve(tunnel_handler, ARGS.bind, ARGS.port, compression=None, ping_interval=None, ssl=tls,
                                max_size=2 * 1024 * 1024) as server:
        ports = {"port": server.sockets[0].getsockname()[1], "user_port": user.sockets[0].getsockname()[1]}
        log("listening", **ports)
        print(json.dumps(ports), flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
