#!/usr/bin/python3
"""Whole-process figures of the desktop app's test build, each beside the same
figure of bare_webkit (a GTK + WebKitGTK program with nothing of the app), in
one desktop session:

    tests/peers/desktop_session WORK xembed-bottom -- \\
        /usr/bin/python3 desktop_shell_bench.py APP BARE [RUNS] [SETTLE_S] [CLICKS]

1. cold start to the flyout's first paint: RUNS visible starts of the app and
   RUNS of `bare_webkit page`, taken in turn, each timed from the spawn to the
   first draw of the window after its page loaded (after one start of each
   that is not counted: it starts the session's accessibility bus);
2. tray click to the flyout painted (window made at start-up): CLICKS left
   clicks on the tray icon that open it, timed from the click to the first
   draw after the window was shown, against `bare_webkit window` mapping a
   plain GTK window on the same click;
3. proportional memory (PSS) of the process tree, with the flyout and one
   auxiliary window open, after SETTLE_S seconds, against `bare_webkit page`;
   then SETTLE_S seconds after 1,000 pushed snapshots, and after 1,000 more
   (the second step tells a steady growth from a one-time one). Beside PSS the
   anonymous PSS, which other programs mapping the same libraries leave alone.
Times are CLOCK_MONOTONIC (Python's time.monotonic and the app's steady clock).
"""
import glob
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

APP = sys.argv[1]
BARE = sys.argv[2]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
SETTLE = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
CLICKS = int(sys.argv[5]) if len(sys.argv) > 5 else 20
DEADLINE = 30.0
with open("/proc/self/loginuid", "w") as f:
    f.write(str(os.getuid()))
runtime = os.path.join(os.environ["XDG_RUNTIME_DIR"], "vpntolvek")


def now_ms():
    return time.monotonic() * 1000


def wait_for(predicate, seconds=DEADLINE, step=0.005):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise SystemExit("bench: a wait passed its deadline")


def connect(since):
    def attempt():
        for p in glob.glob(os.path.join(runtime, "desktop-test.s*.hooks")):
            if os.path.getmtime(p) < since:
                continue
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(p)
                return s.makefile("rw")
            except OSError:
                s.close()
        return None
    return wait_for(attempt, step=0.002)


def ask(f, **request):
    f.write(json.dumps(request) + "\n")
    f.flush()
    return json.loads(f.readline())


def start_app(*args):
    since = time.time() - 0.01
    began = now_ms()
    app = subprocess.Popen([APP, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return app, connect(since), began


def start_bare(mode):
    began = now_ms()
    bare = subprocess.Popen([BARE, mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bare, began


def bare_next(bare, word):
    for line in bare.stdout:
        parts = line.split()
        if parts and parts[0] == word:
            return float(parts[1])
    raise SystemExit(f"bench: bare_webkit ended before '{word}'")


def end(process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=DEADLINE)
    time.sleep(0.2)


def app_first_paint(f):
    return wait_for(lambda: ask(f, op="paint")["first_paint"])


def loaded(f):
    answer = ask(f, op="eval", label="main", script="return document.readyState === 'complete' && !!window.__VPNTOLVEK_IPC__")
    return answer.get("ok") and answer["value"] == "true"


def summary(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, round(0.95 * (len(values) - 1)))]
    return f"median {statistics.median(values):.0f} ms, p95 {p95:.0f} ms, max {values[-1]:.0f} ms, min {values[0]:.0f} ms"


# ------------------------------------------------------------ 1. cold start
def tree(pid):
    pids = {pid}
    grew = True
    while grew:
        grew = False
        for p in glob.glob("/proc/[0-9]*/stat"):
            try:
                fields = open(p).read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            child = int(p.split("/")[2])
            if int(fields[1]) in pids and child not in pids:
                pids.add(child)
                grew = True
    return pids


TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    """CPU time (user + system) the tree under pid has used so far, in all
    and per process name: unlike the wall time it hardly moves with the
    machine's load."""
    parts = {}
    for p in tree(pid):
        try:
            name = open(f"/proc/{p}/comm").read().strip()
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parts[name] = parts.get(name, 0) + (int(fields[11]) + int(fields[12])) * TICK_MS
    return sum(parts.values()), parts


PAGE_TIMING = ("const n = performance.getEntriesByType('navigation')[0] || {};"
               "return {responseEnd: n.responseEnd, domInteractive: n.domInteractive,"
               " domContentLoaded: n.domContentLoadedEventEnd, loadEnd: n.loadEventEnd};")


def app_phases(f, began):
    """The app's start-up steps in ms from the spawn, the page's own
    navigation marks counted from the view's "load started"."""
    steps = {name: at - began for name, at in ask(f, op="phases")["phases"]}
    answer = ask(f, op="eval", label="main", script=PAGE_TIMING)
    if answer.get("ok") and "load started" in steps:
        for name, at in json.loads(answer["value"]).items():
            if at:
                steps[f"page {name}"] = steps["load started"] + at
    return steps


def cold_app():
    app, f, began = start_app()
    painted = app_first_paint(f)
    cpu = cpu_ms(app.pid)
    wait_for(lambda: loaded(f))
    steps = app_phases(f, began)
    end(app)
    return painted - began, cpu, steps


def cold_bare():
    bare, began = start_bare("page")
    steps = {}
    for line in bare.stdout:
        parts = line.split()
        if parts and parts[0] in ("main", "step"):
            steps[" ".join(parts[1:-1]) or "main"] = float(parts[-1]) - began
        elif parts and parts[0] == "painted":
            break
    painted = float(parts[1])
    cpu = cpu_ms(bare.pid)
    end(bare)
    steps["first paint"] = painted - began
    return painted - began, cpu, steps


def print_steps(name, runs):
    """Median moment of each step over the runs, in the order of the
    first run, and the steps of the slowest run beside them."""
    slowest = max(runs, key=lambda r: r[0])[2]
    order = sorted(runs[0][2], key=lambda n: runs[0][2][n])
    cells = []
    for n in order:
        values = [r[2][n] for r in runs if n in r[2]]
        cells.append(f"{n} {statistics.median(values):.0f}/{slowest.get(n, float('nan')):.0f}")
    print(f"  {name} steps, ms from spawn (median/slowest run): " + "; ".join(cells), flush=True)


def run_cold():
    cold_app()
    cold_bare()
    app_runs, bare_runs = [], []
    for _ in range(RUNS):
        app_runs.append(cold_app())
        bare_runs.append(cold_bare())
    for name, runs in (("app", app_runs), ("bare_webkit", bare_runs)):
        cpu = statistics.median(c for _, (c, _), _ in runs)
        names = sorted({n for _, (_, parts), _ in runs for n in parts})
        split = ", ".join(f"{n} {statistics.median(parts.get(n, 0) for _, (_, parts), _ in runs):.0f}" for n in names)
        print(f"cold start to first paint, {RUNS} runs, {name}: {summary([t for t, _, _ in runs])}; "
              f"CPU of the tree by then median {cpu:.0f} ms ({split})", flush=True)
        print_steps(name, runs)


run_cold()
if os.environ.get("DESKTOP_BENCH_ONLY") == "cold":
    raise SystemExit(0)


# ------------------------------------------------------------ 2. tray click
def icon_center():
    out = subprocess.run(["xwininfo", "-name", "VPN Tolvek"], capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            values[key] = int(value)
    if len(values) < 4 or values["Width"] <= 1 or values["Height"] <= 1:
        return None
    return values["Absolute upper-left X"] + values["Width"] // 2, values["Absolute upper-left Y"] + values["Height"] // 2


def click(at):
    subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", "1"], check=True)


def app_clicks():
    app, f, _ = start_app("--start-hidden")
    wait_for(lambda: loaded(f))
    at = wait_for(icon_center)
    times = []
    for _ in range(CLICKS):
        shows = ask(f, op="paint")["shows"]
        began = now_ms()
        click(at)
        painted = wait_for(lambda: (lambda p: p["shows"] > shows and p["shown_paint"] and p["shown_paint"] > began and p["shown_paint"])(ask(f, op="paint")))
        times.append(painted - began)
        time.sleep(0.2)
        click(at)
        wait_for(lambda: "main" not in ask(f, op="state")["visible"])
        time.sleep(0.2)
    end(app)
    return times


def bare_clicks():
    bare, _ = start_bare("window")
    bare_next(bare, "ready")
    at = wait_for(icon_center)
    times = []
    for _ in range(CLICKS):
        began = now_ms()
        click(at)
        times.append(bare_next(bare, "painted") - began)
        time.sleep(0.2)
        click(at)
        time.sleep(0.4)
    end(bare)
    return times


print(f"tray click to the flyout painted, {CLICKS} clicks: app {summary(app_clicks())}", flush=True)
print(f"                          plain GTK window {summary(bare_clicks())}", flush=True)


# ------------------------------------------------------------ 3. memory
def memory(pids):
    """PSS and anonymous PSS of the processes, in MB, with the anonymous part
    per process name. The PSS of file pages moves with whatever else on the
    machine maps the same libraries; the anonymous part is the tree's own."""
    total = anon = 0
    parts = {}
    for pid in pids:
        try:
            name = open(f"/proc/{pid}/comm").read().strip()
            for line in open(f"/proc/{pid}/smaps_rollup"):
                key, _, value = line.partition(":")
                if key == "Pss":
                    total += int(value.split()[0])
                elif key == "Pss_Anon":
                    kb = int(value.split()[0])
                    anon += kb
                    parts[name] = parts.get(name, 0) + kb
        except OSError:
            pass
    return total / 1024, anon / 1024, ", ".join(f"{n} {kb / 1024:.1f}" for n, kb in sorted(parts.items()))


bare, _ = start_bare("page")
bare_next(bare, "painted")
time.sleep(SETTLE)
bare_memory = memory(tree(bare.pid))
end(bare)

app, f, _ = start_app()
app_first_paint(f)
wait_for(lambda: loaded(f))
ask(f, op="eval", label="main", script="return await window.webkit.messageHandlers.invoke.postMessage({command: 'shell_action', args: {action: {type: 'openAuxiliary', target: {section: 'diagnostics'}}}});")
time.sleep(SETTLE)
before = memory(tree(app.pid))
print(f"after {SETTLE:.0f} s, flyout and one auxiliary window: app PSS {before[0]:.0f} MB, anonymous {before[1]:.1f} MB ({before[2]})", flush=True)
print(f"                          bare_webkit PSS {bare_memory[0]:.0f} MB, anonymous {bare_memory[1]:.1f} MB ({bare_memory[2]})", flush=True)
fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../components/desktop/web/fixtures/flyout-connected.json")
snapshot = json.load(open(fixture)) if os.path.exists(fixture) else {"sequence": "1"}
sequence = 1000
for step in (1, 2):
    for _ in range(1000):
        sequence += 1
        snapshot["sequence"] = str(sequence)
        ask(f, op="push", snapshot=snapshot)
    # Every pushed event has reached the pages once this answers.
    ask(f, op="eval", label="main", script="return true")
    time.sleep(SETTLE)
    after = memory(tree(app.pid))
    print(f"after {step * 1000} pushed snapshots (+{SETTLE:.0f} s): PSS {after[0]:.0f} MB ({after[0] - before[0]:+.1f}), "
          f"anonymous {after[1]:.1f} MB ({after[1] - before[1]:+.1f}; {after[2]})", flush=True)
end(app)
