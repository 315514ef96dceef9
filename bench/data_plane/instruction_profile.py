#!/usr/bin/python3
"""Instructions per relayed 16 KiB, the agent against the ssh client, counted by callgrind.

On this kind of guest perf's samples are no measure between two processes (they
over-weight vector code two to three times), and there are no hardware counters.
Callgrind counts every instruction a process executes, the same on any host: it
tells where the user-space work of one relayed byte goes, and how it compares
with OpenSSH's.

The agent runs as the relay bench's "agent before" under callgrind (the bench's
own peer, resource and iperf3 at an offered rate low enough for the slowed
process to keep up); the ssh client runs under callgrind against an sshd of its
own. Counts are taken only while iperf3 runs through each (zeroed at its start,
dumped at its end); the bytes relayed meanwhile are read from ss(8). With
--least, the bench's least agent (its stand-in as a process of its own) is
counted the same way, in a column between the two.

usage: instruction_profile.py [BENCH] [--mbit N] [--direction up|down|both] [--least] [--keep DIR]

Callgrind counts a `rep movsb` or `rep stosb` once per byte: the copy and
zeroing rows are bytes moved more than instructions, and stand apart.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SIXTEEN_KIB = 16384
IPERF_SECONDS = 3  # the relay bench's


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = f":{port:04X}"
    for table in ("/proc/net/tcp",):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return True
    return False


def connection_bytes(pid):
    """Bytes each TCP connection of `pid` has received and sent, from ss(8)."""
    out = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True, check=True).stdout
    counts = {}
    key = None
    for line in out.splitlines():
        if not line[:1].isspace():
            fields = line.split()
            key = (fields[2], fields[3]) if f"pid={pid}," in line else None
            continue
        if key is not None:
            received = re.search(r"bytes_received:(\d+)", line)
            sent = re.search(r"bytes_sent:(\d+)", line)
            counts[key] = (int(received.group(1)) if received else 0, int(sent.group(1)) if sent else 0)
    return counts


def iperf_client_running(port):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            args = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if args and args[0].endswith(b"iperf3") and b"-c" in args and str(port).encode() in args:
            return True
    return False


def callgrind_control(option, pid):
    subprocess.run(["callgrind_control", option, str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)


class Window:
    """Counts of one process over one iperf3 run: zeroed at its start, dumped at its end.

    The bytes relayed are those its encrypted connection carried meanwhile: the
    payload and a few tenths of a per cent of framing (the agent's TLS records
    and WebSocket heads, the ssh client's packets).
    """

    def __init__(self, pid):
        self.pid = pid
        callgrind_control("-z", pid)
        self.bytes0 = connection_bytes(pid)

    def close(self):
        bytes1 = connection_bytes(self.pid)
        callgrind_control("-d", self.pid)
        carried = [max(r1 - r0, s1 - s0) for key, (r1, s1) in bytes1.items()
                   for (r0, s0) in [self.bytes0.get(key, (0, 0))] if key in self.bytes0]
        return max(carried, default=0)


# Which of the bench's agents is counted: the variable that runs it through
# the wrapper, and the name the bench gives it.
ROLES = {"agent": ("VT_RELAY_BEFORE", "agent before"), "least": ("VT_RELAY_LEAST", "least agent")}


def profile_agent(bench, work, mbit, direction, role="agent"):
    variable, label = ROLES[role]
    wrapper = work / f"callgrind_{role}"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"exec valgrind --tool=callgrind --callgrind-out-file={work}/{role}.%p.out {bench} \"$@\" "
        f"2>{work}/{role}.valgrind.log\n")
    wrapper.chmod(0o755)
    env = dict(os.environ, VT_RELAY_ONLY="64K/1", VT_RELAY_DIRECTION=direction, VT_RELAY_RATE="offered",
               VT_RELAY_ROUNDS="1", VT_RELAY_OFFERED_MBIT=str(mbit))
    env[variable] = str(wrapper)
    log = open(work / f"bench.{role}.{direction}.log", "w+")
    run = subprocess.Popen([bench], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=work)
    port = pid = None
    deadline = time.monotonic() + 120
    while port is None and time.monotonic() < deadline and run.poll() is None:
        time.sleep(0.2)
        log.seek(0)
        m = re.search(rf"^{label}: port (\d+), pid (\d+)", log.read(), re.M)
        if m:
            port, pid = int(m.group(1)), int(m.group(2))
    if port is None:
        run.kill()
        sys.exit(f"the {label} under callgrind did not start: see {log.name}")
    while not iperf_client_running(port):
        if run.poll() is not None:
            sys.exit(f"the bench ended before the {label}'s run: see {log.name}")
        time.sleep(0.02)
    window = Window(pid)
    while iperf_client_running(port):
        time.sleep(0.02)
    relayed = window.close()
    run.wait()
    dumps = sorted(work.glob(f"{role}.{pid}.out.*"))
    return dumps[-1], relayed


def stop(process, grace=10):
    """Ends `process`: asked first, killed if it is still there after `grace` seconds (the ssh
    client under callgrind has taken minutes to act on SIGTERM)."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def profile_ssh(work, mbit, direction):
    ssh_dir = work / "ssh"
    ssh_dir.mkdir(exist_ok=True)
    for key in ("host_key", "user_key"):
        for old in ssh_dir.glob(key + "*"):
            old.unlink()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(ssh_dir / key)], check=True)
    shutil.copy(ssh_dir / "user_key.pub", ssh_dir / "authorized_keys")
    sshd_port, origin_port, listen_port = free_port(), free_port(), free_port()
    (ssh_dir / "sshd_config").write_text(
        f"ListenAddress 127.0.0.1\nPort {sshd_port}\nHostKey {ssh_dir / 'host_key'}\n"
        f"AuthorizedKeysFile {ssh_dir / 'authorized_keys'}\n"
        "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        "PermitRootLogin prohibit-password\nStrictModes no\nAllowTcpForwarding remote\nGatewayPorts no\n"
        "PidFile none\nCiphers aes128-gcm@openssh.com\nCompression no\nLogLevel ERROR\n")
    os.makedirs("/run/sshd", exist_ok=True)
    processes = []
    try:
        processes.append(subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(ssh_dir / "sshd_config")]))
        processes.append(subprocess.Popen(["iperf3", "-s", "-p", str(origin_port)], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        for _ in range(200):
            if listening(sshd_port) and listening(origin_port):
                break
            time.sleep(0.05)
        user = os.environ.get("USER") or "root"
        client = subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work}/ssh.%p.out", "/usr/bin/ssh", "-N", "-T",
             "-F", "/dev/null", "-i", str(ssh_dir / "user_key"), "-p", str(sshd_port), "-c",
             "aes128-gcm@openssh.com", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
             "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "Compression=no", "-o", "LogLevel=ERROR",
             "-R", f"{listen_port}:127.0.0.1:{origin_port}", f"{user}@127.0.0.1"],
            stderr=open(work / "ssh.valgrind.log", "w"))
        processes.append(client)
        for _ in range(600):
            if listening(listen_port):
                break
            time.sleep(0.05)
        else:
            sys.exit("ssh -R did not open its port under callgrind")
        window = Window(client.pid)
        reverse = ["-R"] if direction == "down" else []
        subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(listen_port), "-t", str(IPERF_SECONDS), "-b",
                        f"{mbit}M", "-w", "64K", *reverse], stdout=subprocess.DEVNULL, check=True)
        relayed = window.close()
        return sorted(work.glob(f"ssh.{client.pid}.out.*"))[-1], relayed
    finally:
        for p in reversed(processes):
            stop(p)


NAME = re.compile(r"^(c?(?:fn|ob))=\((\d+)\)(?: (.*))?$")


def read_dump(path):
    """Exclusive instructions and calls per function, and each function's object."""
    names = {"fn": {}, "ob": {}}
    own = collections.Counter()
    calls = collections.Counter()
    object_of = {}
    fn = ob = callee = None
    after_calls = False
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = NAME.match(line)
        if m:
            kind, number, text = m.groups()
            table = names[kind.lstrip("c")]
            if text is not None:
                table[number] = text
            value = table.get(number, "?")
            if kind == "fn":
                fn = value
                object_of.setdefault(fn, ob)
            elif kind == "ob":
                ob = value
            elif kind == "cfn":
                callee = value
            continue
        if line.startswith("calls="):
            calls[callee] += int(line[6:].split()[0])
            after_calls = True
            continue
        if line[:1].isdigit() or line[:1] in "+-*":
            if after_calls:
                after_calls = False  # the inclusive cost of that call, not this function's own
                continue
            fields = line.split()
            if len(fields) >= 2 and fn is not None:
                own[fn] += int(fields[1])
    return own, calls, object_of


ALLOCATOR = re.compile(r"^(malloc|free|_int_malloc|_int_free|_int_realloc|realloc|calloc|memalign|_mid_memalign|"
                       r"tcache_|malloc_consolidate|unlink_chunk|operator new|operator delete|cfree)")
LOCKS = re.compile(r"^(pthread_mutex_|__pthread_mutex_|pthread_once|pthread_getspecific|pthread_rwlock_|"
                   r"__lll_lock|__lll_unlock|pthread_cond_)")
BULK = re.compile(r"^__(memcpy|memmove|memset|mempcpy)_")


def categorise(path, relayed):
    own, calls, object_of = read_dump(path)
    rows = collections.Counter()
    program = collections.Counter()
    for fn, ir in own.items():
        obj = os.path.basename(object_of.get(fn) or "?")
        if BULK.match(fn):
            rows["copies and zeroing (bytes)"] += ir
        elif obj.startswith("libcrypto") and (fn.startswith("0x") or "gcm" in fn or "aesni" in fn) and \
                ir >= 1000 * max(calls.get(fn, 1), 1):
            rows["cipher (AES-GCM)"] += ir
        elif obj.startswith(("libcrypto", "libssl")):
            rows["OpenSSL besides the cipher"] += ir
        elif ALLOCATOR.match(fn):
            rows["allocator"] += ir
        elif LOCKS.match(fn):
            rows["locks and once-calls"] += ir
        elif obj.startswith("libc."):
            rows["rest of libc"] += ir
        else:
            rows["the program (with libstdc++)"] += ir
            program[fn] += ir
    units = relayed / SIXTEEN_KIB
    return {k: v / units for k, v in rows.items()}, {k: v / units for k, v in program.items()}, units


ROWS = ["cipher (AES-GCM)", "OpenSSL besides the cipher", "allocator", "locks and once-calls", "rest of libc",
        "the program (with libstdc++)", "copies and zeroing (bytes)"]


def short(name, width=110):
    """A function's name without its arguments or template arguments."""
    name = name.replace("(anonymous namespace)", "{anon}")
    if not name.startswith("0x"):
        name = name.split("(")[0]
    while True:
        bare = re.sub(r"<[^<>]*>", "", name)
        if bare == name:
            break
        name = bare
    return name[:width]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = Path(__file__).resolve()
    default_bench = here.parents[2] / "build/default/bench/data_plane/data_plane_relay_bench"
    parser.add_argument("bench", nargs="?", default=str(default_bench))
    parser.add_argument("--mbit", type=float, default=20)
    parser.add_argument("--direction", choices=["up", "down", "both"], default="both")
    parser.add_argument("--least", action="store_true", help="count the least agent too")
    parser.add_argument("--keep", help="a folder to keep the dumps and logs in")
    parser.add_argument("--top", type=int, default=12)
    args = parser.parse_args()
    for tool in ("valgrind", "callgrind_control", "iperf3", "/usr/sbin/sshd", "/usr/bin/ssh"):
        if shutil.which(tool) is None and not Path(tool).exists():
            sys.exit(f"{tool} is not installed")
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="instruction_profile."))
    work.mkdir(parents=True, exist_ok=True)
    directions = ["up", "down"] if args.direction == "both" else [args.direction]
    print(f"instructions per relayed 16 KiB, callgrind, one stream, iperf3 -w 64K at {args.mbit:g} Mbit/s for "
          f"{IPERF_SECONDS} s; the agent at its default window, the ssh client at its own")
    for direction in directions:
        agent_dump, agent_bytes = profile_agent(args.bench, work, args.mbit, direction)
        ssh_dump, ssh_bytes = profile_ssh(work, args.mbit, direction)
        agent, agent_program, agent_units = categorise(agent_dump, agent_bytes)
        ssh, _, ssh_units = categorise(ssh_dump, ssh_bytes)
        columns = [("agent", agent)]
        least_program = {}
        relayed = f"the agent relayed {agent_units:.0f} x 16 KiB"
        if args.least:
            least_dump, least_bytes = profile_agent(args.bench, work, args.mbit, direction, "least")
            least, least_program, least_units = categorise(least_dump, least_bytes)
            columns.append(("least agent", least))
            relayed += f", the least agent {least_units:.0f}"
        columns.append(("ssh client", ssh))
        name = "client->server" if direction == "up" else "server->client"
        print(f"\n{name}: {relayed}, the ssh client {ssh_units:.0f}")
        print(f"  {'':32s}" + "".join(f" {title:>11s}" for title, _ in columns))
        for row in ROWS:
            print(f"  {row:32s}" + "".join(f" {counts.get(row, 0):11.0f}" for _, counts in columns))
        total = lambda r: sum(v for k, v in r.items() if k != "copies and zeroing (bytes)")
        print(f"  {'all but copies and zeroing':32s}" + "".join(f" {total(counts):11.0f}" for _, counts in columns))
        tops = [("the agent's", agent_program)] + ([("the least agent's", least_program)] if args.least else [])
        for whose, program in tops:
            print(f"  {whose} own functions, most first:")
            for fn, ir in sorted(program.items(), key=lambda kv: -kv[1])[:args.top]:
                print(f"    {ir:8.0f}  {short(fn)}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
