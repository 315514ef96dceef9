#!/usr/bin/python3
"""Whole-process figures of the agent, signed out and connected (run with
/usr/bin/python3).

    agent_bench.py BUILD_DIR [--runs N] [--idle-seconds S] [--connected]

For each run a fresh temporary system root; `vpntolvek --debug` is started and
the time until its desktop socket accepts a connection is measured, beside the
time `vpntolvek --version` takes from start to exit. Then, on one agent left
idle: its resident memory and the context switches of all its threads over the
idle period (wake-ups per second). With --connected, the same figures of an
agent that signed in and holds its tunnel (scripts/live_flow with its local
peers): the wake-ups beside the tunnel relay's heartbeat pings, which the
relay logs, so those can be told apart. Prints figures; never fails on a
number. Needs root (the agent's socket directory is root-owned).
"""

import argparse
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import time


def fresh_root():
    root = tempfile.mkdtemp(prefix="vt-agent-bench-")
    os.makedirs(os.path.join(root, "run"))
    os.makedirs(os.path.join(root, "var/lib"))
    return root


def env_for(root):
    # The Dralvex activation endpoint points at a closed loopback port, as in
    # the live flow: nothing reaches the default 127.0.0.1:2080.
    return {"VPNTOLVEK_SYSTEM_ROOT": root, "PATH": "/usr/bin:/bin", "CLIENT_ACTIVATION_URL": "http://127.0.0.1:1/"}


def version_run(agent):
    start = time.monotonic()
    proc = subprocess.Popen([agent, "--version"], env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.DEVNULL)
    pid = proc.pid
    _, _, usage = os.wait4(pid, 0)
    return time.monotonic() - start, usage.ru_maxrss


def start_until_accepting(agent, root, deadline_s=10.0):
    sock_path = os.path.join(root, "run/vpntolvek/VpnTolvek.Desktop.v1")
    start = time.monotonic()
    proc = subprocess.Popen([agent, "--debug"], env=env_for(root), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while time.monotonic() - start < deadline_s:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock_path)
            s.close()
            return proc, time.monotonic() - start
        except OSError:
            time.sleep(0.0005)
    proc.kill()
    proc.wait()
    raise SystemExit("the agent did not accept within the deadline")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def count_events(path, event):
    try:
        with open(path, encoding="utf-8") as f:
            return sum(1 for line in f if f'"event": "{event}"' in line)
    except FileNotFoundError:
        return 0


def connected_figures(build_dir, idle_seconds):
    """Runs the live flow up to the tunnel and measures the agent it holds."""
    flow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/live_flow")
    proc = subprocess.Popen([flow, build_dir, "--through", "connected", "--hold", str(int(idle_seconds + 30))],
                            stdout=subprocess.PIPE, text=True)
    pid, work = None, None
    try:
        for line in proc.stdout:
            if line.startswith("hold "):
                words = line.split()
                pid, work = int(words[3].rstrip(",")), words[5].rstrip(",")
                break
            if line.startswith("FAILED"):
                raise SystemExit(line.strip())
        if pid is None:
            raise SystemExit("the live flow ended before the tunnel was up")
        relay_log = os.path.join(work, "relay.jsonl")
        time.sleep(1.0)  # let the session settle
        before, pings_before = switches(pid), count_events(relay_log, "ping")
        time.sleep(idle_seconds)
        after, pings_after = switches(pid), count_events(relay_log, "ping")
        rss = rss_kib(pid)
        threads = len(os.listdir(f"/proc/{pid}/task"))
    finally:
        proc.terminate()
        proc.wait()
    pings = pings_after - pings_before
    total = (after - before) / idle_seconds
    print(f"idle RSS connected: {rss / 1024:.1f} MiB, {threads} threads")
    print(f"wake-ups connected: {total:.2f} per second over {idle_seconds:.0f} s, "
          f"{pings} heartbeat pings in that time; besides them {(after - before - pings) / idle_seconds:.2f} per second "
          f"(each ping counted as one wake-up)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--connected", action="store_true", help="also measure a signed-in, connected agent")
    args = parser.parse_args()
    agent = os.path.join(args.build_dir, "apps/public-client/vpntolvek")

    versions, starts, version_rss = [], [], 0
    for _ in range(args.runs):
        took, maxrss = version_run(agent)
        versions.append(took)
        version_rss = max(version_rss, maxrss)
        root = fresh_root()
        proc, took = start_until_accepting(agent, root)
        starts.append(took)
        proc.kill()
        proc.wait()
        subprocess.run(["rm", "-rf", root], check=False)

    root = fresh_root()
    proc, _ = start_until_accepting(agent, root)
    time.sleep(1.0)  # let start-up settle
    before = switches(proc.pid)
    time.sleep(args.idle_seconds)
    after = switches(proc.pid)
    rss = rss_kib(proc.pid)
    threads = len(os.listdir(f"/proc/{proc.pid}/task"))
    proc.kill()
    proc.wait()
    subprocess.run(["rm", "-rf", root], check=False)

    v = statistics.median(versions) * 1000
    s = statistics.median(starts) * 1000
    print(f"--version start to exit, median of {args.runs}: {v:.1f} ms (max RSS {version_rss / 1024:.1f} MiB)")
    print(f"--debug start until the socket accepts, median of {args.runs}: {s:.1f} ms ({s - v:+.1f} ms)")
    print(f"idle RSS signed out: {rss / 1024:.1f} MiB, {threads} threads")
    print(f"wake-ups signed out: {(after - before) / args.idle_seconds:.2f} per second over {args.idle_seconds:.0f} s")
    if args.connected:
        connected_figures(os.path.abspath(args.build_dir), args.idle_seconds)


if __name__ == "__main__":
    main()
