#!/usr/bin/python3
"""Whole-process figures of the desktop app's test build, in a desktop session:

    tests/peers/desktop_session WORK xembed-bottom -- /usr/bin/python3 desktop_shell_bench.py APP [RUNS] [SETTLE_S]

1. cold start to the flyout's first load: RUNS visible starts, each timed from
   the spawn to the moment the page in "main" has loaded and its channel is up;
2. proportional memory (PSS) of the app's process tree with the flyout and one
   auxiliary window open, after SETTLE_S seconds, and again after 1,000 pushed
   snapshots.
"""
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import time

APP = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 10
SETTLE = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
with open("/proc/self/loginuid", "w") as f:
    f.write(str(os.getuid()))
runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "vpntolvek")


def connect(since):
    while True:
        paths = [p for p in glob.glob(os.path.join(runtime, "desktop-test.s*.hooks")) if os.path.getmtime(p) >= since]
        for p in paths:
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(p)
                return s.makefile("rw")
            except OSError:
                s.close()
        time.sleep(0.002)


def ask(f, **request):
    f.write(json.dumps(request) + "\n")
    f.flush()
    return json.loads(f.readline())


def ready(f):
    answer = ask(f, op="eval", label="main", script="return document.readyState === 'complete' && !!window.__VPNTOLVEK_IPC__")
    return answer.get("ok") and answer["value"] == "true"


def tree(pid):
    pids = [pid]
    for p in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = open(p).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) in pids:
            pids.append(int(p.split("/")[2]))
    # Two passes catch grandchildren (web and network processes).
    for p in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = open(p).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) in pids and int(p.split("/")[2]) not in pids:
            pids.append(int(p.split("/")[2]))
    return pids


def pss_mb(pids):
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


times = []
for _ in range(RUNS):
    since = time.time() - 0.01
    began = time.monotonic()
    app = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    f = connect(since)
    while not ready(f):
        time.sleep(0.002)
    times.append((time.monotonic() - began) * 1000)
    app.send_signal(signal.SIGTERM)
    app.wait(timeout=20)
    time.sleep(0.2)
times.sort()
print(f"cold start to first load, {RUNS} runs: median {times[len(times) // 2]:.0f} ms, max {times[-1]:.0f} ms, min {times[0]:.0f} ms")

since = time.time() - 0.01
app = subprocess.Popen([APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
f = connect(since)
while not ready(f):
    time.sleep(0.01)
ask(f, op="eval", label="main", script="return await window.webkit.messageHandlers.invoke.postMessage({command: 'shell_action', args: {action: {type: 'openAuxiliary', target: {section: 'diagnostics'}}}});")
time.sleep(SETTLE)
before = pss_mb(tree(app.pid))
print(f"PSS of the process tree, flyout and one auxiliary window, after {SETTLE:.0f} s: {before:.0f} MB")
snapshot = {"sequence": "1"}
fixture = glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../components/desktop/web/fixtures/flyout-connected.json"))
if fixture:
    snapshot = json.load(open(fixture[0]))
for i in range(1000):
    snapshot["sequence"] = str(1000 + i)
    ask(f, op="push", snapshot=snapshot)
time.sleep(3)
after = pss_mb(tree(app.pid))
print(f"after 1,000 pushed snapshots: {after:.0f} MB ({after - before:+.0f} MB)")
app.send_signal(signal.SIGTERM)
app.wait(timeout=20)
