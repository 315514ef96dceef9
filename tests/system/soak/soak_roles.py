#!/usr/bin/python3
"""The two long-running roles of the soak, each started by soak.py inside a
network namespace of its own:

    soak_roles.py origin --bind IPV4 --port N [--out FILE]
        One TCP origin that serves three kinds of stream, chosen by the first
        25 bytes the user sends: a mode byte, a big-endian 64-bit length, a
        big-endian 64-bit offset into the shared pattern and the user's
        64-bit stream id.
          b"E": echoes every byte back until the user ends the stream;
          b"K": reads exactly length bytes, then answers their SHA-256;
          b"S": sends length bytes of the pattern from offset, then closes.
        SIGUSR1 makes it stop reading from every connection, SIGUSR2 makes it
        read again: the fault of an origin that stops reading.
        With --out, each connection whose header came writes {"id", "event":
        "begin"} and, once it has ended at the origin's end too (an end of
        file, a reset, or its own reply done), {"id", "event": "end", "how"}.

    soak_roles.py load --port N --out FILE [options]
        The users: keeps --busy streams going with random sizes, opens
        --rate short streams a second, holds --idle streams that each send
        one byte every --idle-every seconds, all through the relay's user port
        on 127.0.0.1. Every stream ends with one JSON line in FILE:
        {"id", "kind", "size", "opened", "first_byte", "ended", "outcome",
         "moved", "detail"}, times in seconds on CLOCK_MONOTONIC, outcome one
        of "complete", "ended" (closed or reset before it was done, every
        byte received still what was sent), "corrupted", "hung" (owed bytes
        for --hang-after seconds with nothing moving) or "refused" (closed
        before any byte came back, as a user sees a tunnel that is down).
        SIGTERM stops new streams; what runs gets --drain seconds to end.

Both sides take their bytes from one pattern: 1 MiB from a seeded generator,
so that any byte received can be checked against what was sent at that
offset, and a reordering, a loss or a duplicate is seen where it happens.
"""
import argparse
import asyncio
import hashlib
import json
import math
import random
import signal
import struct
import sys
import time

PATTERN_SEED = 0x5041_5454
PATTERN = random.Random(PATTERN_SEED).randbytes(1 << 20)
HEADER = struct.Struct(">cQQQ")
CHUNK = 64 * 1024


def pattern(offset, n):
    """n bytes of the endless pattern from offset."""
    out = bytearray()
    offset %= len(PATTERN)
    while n > 0:
        take = min(n, len(PATTERN) - offset)
        out += PATTERN[offset:offset + take]
        n -= take
        offset = 0
    return bytes(out)


# --- origin ---------------------------------------------------------------

class Origin:
    def __init__(self, out):
        self.reading = asyncio.Event()
        self.reading.set()
        self.out = open(out, "a", encoding="utf-8") if out else None

    def record(self, sid, event, how=None):
        if self.out is None:
            return
        line = {"id": sid, "event": event}
        if how:
            line["how"] = how
        self.out.write(json.dumps(line) + "\n")
        self.out.flush()

    async def read(self, reader, n):
        await self.reading.wait()
        return await reader.read(n)

    async def handle(self, reader, writer):
        sid, how = None, "done"
        try:
            header = await reader.readexactly(HEADER.size)
            mode, length, offset, sid = HEADER.unpack(header)
            self.record(sid, "begin")
            if mode == b"E":
                while True:
                    data = await self.read(reader, CHUNK)
                    if not data:
                        how = "eof"
                        break
                    writer.write(data)
                    await writer.drain()
            elif mode == b"K":
                digest = hashlib.sha256()
                left = length
                while left > 0:
                    data = await self.read(reader, min(CHUNK, left))
                    if not data:
                        how = "eof"
                        return
                    digest.update(data)
                    left -= len(data)
                writer.write(digest.digest())
                await writer.drain()
            elif mode == b"S":
                sent = 0
                while sent < length:
                    n = min(CHUNK, length - sent)
                    writer.write(pattern(offset + sent, n))
                    sent += n
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            how = "eof" if isinstance(e, asyncio.IncompleteReadError) else "reset"
        finally:
            writer.close()
            if sid is not None:
                self.record(sid, "end", how)


async def run_origin(args):
    origin = Origin(args.out)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, origin.reading.clear)
    loop.add_signal_handler(signal.SIGUSR2, origin.reading.set)
    server = await asyncio.start_server(origin.handle, args.bind, args.port, reuse_address=True)
    print(json.dumps({"port": server.sockets[0].getsockname()[1]}), flush=True)
    await asyncio.Future()


# --- load -----------------------------------------------------------------

class Stream:
    """One user connection and what is known of it."""

    def __init__(self, sid, kind, size, offset):
        self.id = sid
        self.kind = kind
        self.size = size
        self.offset = offset
        self.opened = time.monotonic()
        self.first_byte = None
        self.last_move = self.opened
        self.received = 0
        self.owed = False  # True while the user waits for bytes it is owed
        self.detail = ""

    def moved(self):
        now = time.monotonic()
        self.last_move = now
        if self.first_byte is None:
            self.first_byte = now


class Load:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.out = open(args.out, "a", encoding="utf-8")
        self.next_id = 0
        self.live = {}
        self.stopping = asyncio.Event()
        self.tasks = set()

    def record(self, stream, outcome):
        line = {"id": stream.id, "kind": stream.kind, "size": stream.size, "opened": stream.opened,
                "first_byte": stream.first_byte, "ended": time.monotonic(), "outcome": outcome,
                "moved": stream.received, "detail": stream.detail}
        self.out.write(json.dumps(line) + "\n")
        self.out.flush()

    def size(self):
        # Log-uniform from 1 byte to --max-size: most streams small, some huge.
        return max(1, int(math.exp(self.rng.uniform(0, math.log(self.args.max_size)))))

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def watchdog(self, stream, task):
        """Ends a stream that owes bytes and has moved none for --hang-after."""
        while not task.done():
            await asyncio.sleep(1)
            if stream.owed and time.monotonic() - stream.last_move > self.args.hang_after:
                stream.detail = "nothing moved for %d s" % self.args.hang_after
                task.cancel()
                return

    async def one(self, kind, size, idle=False):
        self.next_id += 1
        stream = Stream(self.next_id, kind, size, self.rng.randrange(len(PATTERN)))
        self.live[stream.id] = stream
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.args.port), 10)
        except (OSError, asyncio.TimeoutError) as e:
            stream.detail = "connect: %s" % e
            self.live.pop(stream.id, None)
            self.record(stream, "refused")
            return
        body = asyncio.ensure_future(self.body(stream, reader, writer, idle))
        dog = asyncio.ensure_future(self.watchdog(stream, body))
        try:
            outcome = await body
        except asyncio.CancelledError:
            outcome = "hung"
        except (ConnectionError, asyncio.IncompleteReadError, OSError) as e:
            stream.detail = stream.detail or type(e).__name__
            outcome = "ended"
        finally:
            dog.cancel()
            writer.close()
            self.live.pop(stream.id, None)
        if outcome == "ended" and stream.first_byte is None:
            outcome = "refused"
        self.record(stream, outcome)

    async def body(self, stream, reader, writer, idle):
        mode = {"echo": b"E", "sink": b"K", "source": b"S"}[stream.kind]
        writer.write(HEADER.pack(mode, stream.size, stream.offset, stream.id))
        if stream.kind == "source":
            return await self.expect(stream, reader, stream.offset, stream.size)
        if stream.kind == "sink":
            sent_digest = await self.send(stream, writer, stream.size)
            stream.owed = True
            digest = await reader.read(32)
            if not digest:
                return "ended"
            digest += await reader.readexactly(32 - len(digest)) if len(digest) < 32 else b""
            stream.moved()
            if digest != sent_digest:
                stream.detail = "the origin's SHA-256 differs from what was sent"
                return "corrupted"
            return "complete"
        # echo: what comes back must be what went out, in order.
        if idle:
            sent = 0
            while not self.stopping.is_set():
                writer.write(pattern(stream.offset + sent, 1))
                await writer.drain()
                sent += 1
                outcome = await self.expect(stream, reader, stream.offset + sent - 1, 1, final=False)
                if outcome != "complete":
                    return outcome
                try:
                    await asyncio.wait_for(self.stopping.wait(), self.args.idle_every)
                except asyncio.TimeoutError:
                    pass
            stream.size = sent
            return "complete"
        reading = asyncio.ensure_future(self.expect(stream, reader, stream.offset, stream.size))
        try:
            await self.send(stream, writer, stream.size)
            return await reading
        finally:
            reading.cancel()

    async def send(self, stream, writer, size):
        """Sends size bytes of the pattern; returns their SHA-256."""
        digest = hashlib.sha256()
        sent = 0
        while sent < size:
            n = min(CHUNK, size - sent)
            data = pattern(stream.offset + sent, n)
            digest.update(data)
            writer.write(data)
            await writer.drain()
            sent += n
            stream.last_move = time.monotonic()
        return digest.digest()

    async def expect(self, stream, reader, offset, size, final=True):
        got = 0
        stream.owed = True
        while got < size:
            data = await reader.read(min(CHUNK, size - got))
            if not data:
                stream.owed = False
                return "ended"
            if data != pattern(offset + got, len(data)):
                stream.detail = "byte %d differs from what was sent" % (stream.received + got)
                stream.owed = False
                return "corrupted"
            got += len(data)
            stream.received += len(data)
            stream.moved()
        stream.owed = False
        if final:
            extra = await reader.read(1) if stream.kind == "source" else b""
            if extra:
                stream.detail = "bytes past the end"
                return "corrupted"
        return "complete"

    async def run(self):
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, self.stopping.set)
        kinds = ["echo", "sink", "source"]
        busy, idle = set(), set()

        def keep(pool, target, per_tick, make):
            # A pool refills a few streams a tick, so that while the tunnel
            # is down refused streams do not turn into a storm of new ones.
            async def loop():
                while not self.stopping.is_set():
                    for _ in range(min(per_tick, target - len(pool))):
                        t = self.spawn(make())
                        pool.add(t)
                        t.add_done_callback(pool.discard)
                    await asyncio.sleep(0.05)
            return loop()

        async def short():
            period = 1.0 / self.args.rate
            while not self.stopping.is_set():
                self.spawn(self.one(self.rng.choice(kinds), self.rng.randint(1, 4096)))
                await asyncio.sleep(period)

        refill = keep(busy, self.args.busy, 4, lambda: self.one(self.rng.choice(kinds), self.size()))
        hold = keep(idle, self.args.idle, 10, lambda: self.one("echo", 0, idle=True))
        feeders = [asyncio.ensure_future(f) for f in (refill, hold, short())]
        await self.stopping.wait()
        for f in feeders:
            f.cancel()
        deadline = time.monotonic() + self.args.drain
        while self.tasks and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        self.out.close()


def main(argv):
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    o = sub.add_parser("origin")
    o.add_argument("--bind", required=True)
    o.add_argument("--port", type=int, default=0)
    o.add_argument("--out")
    lo = sub.add_parser("load")
    lo.add_argument("--port", type=int, required=True)
    lo.add_argument("--out", required=True)
    lo.add_argument("--seed", type=int, default=1)
    lo.add_argument("--busy", type=int, default=32)
    lo.add_argument("--rate", type=float, default=20)
    lo.add_argument("--idle", type=int, default=200)
    lo.add_argument("--idle-every", type=float, default=60)
    lo.add_argument("--max-size", type=int, default=64 << 20)
    lo.add_argument("--hang-after", type=float, default=120)
    lo.add_argument("--drain", type=float, default=60)
    args = parser.parse_args(argv)
    if args.role == "origin":
        asyncio.run(run_origin(args))
    else:
        asyncio.run(Load(args).run())


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        sys.exit(0)
