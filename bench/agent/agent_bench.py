#!/usr/bin/python3
"""Whole-process figures of the agent, signed out (run with /usr/bin/python3).

    agent_bench.py BUILD_DIR [--runs N] [--idle-seconds S]

For each run a fresh temporary system root; `vpntolvek --debug` is started and
the time until its desktop socket accepts a connection is measured, beside the
time `vpntolvek --version` takes from start to exit. Then, on one agent left
idle: its resident memory and the context switches of all its threads over the
idle period (wake-ups per second). Prints figures; never fails on a number.
Needs root (the agent's socket directory is root-owned).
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
    return {"VPNTOLVEK_SYSTEM_ROOT": root, "PATH": "/usr/bin:/bin"}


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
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


if __name__ == "__main__":
    main()
