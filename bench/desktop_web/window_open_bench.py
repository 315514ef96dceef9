#!/usr/bin/python3
"""Whole-process figure of the desktop app's test build: opening the resources
window on one resource until it is shown, against the About window.

    tests/peers/desktop_session WORK none -- /usr/bin/python3 window_open_bench.py APP PEERS BIN [RUNS]

The agent is tests/peers/agent_pipe_host with its "Publicado" script (through
components/desktop/tests/e2e/agent_rig.py; PEERS is tests/peers, BIN the
build folder), so a new window's page fetches a snapshot with resources. Each run asks the flyout's page for openAuxiliary and
times, from just before the request: the shell action's answer (the window
is shown once its page said it is ready, or after the shell's fallback), the
window reported visible, and its page showing its content. Then the window
closes itself (closeAuxiliary destroys it), so every run creates a new view.
Figures are medians and the largest over RUNS runs of each window; the first
run of each is also printed apart.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../components/desktop/tests/e2e"))
from app_driver import AgentRig, Hooks, enter_session, start_app, stop_app, wait_for  # noqa: E402

APP, PEERS, BIN = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 20
WINDOWS = [
    ("resources", "auxiliary-resources", {"section": "resources", "resourceId": "3b1f6c2d-9e4a-4b7c-8d1e-2f3a4b5c6d01", "create": False},
     "Destino local"),
    ("about", "auxiliary-settings", {"section": "settings", "resourceId": None, "create": False},
     "Nenhuma atualização pendente informada."),
]


def shown_text(hooks, label, text):
    value = hooks.eval(label, "const a = document.getElementById('app'); return !!a && a.innerText.includes(%s);" % json.dumps(text))
    return value is True


def one_open(hooks, label, target, text):
    began = time.monotonic()
    answer = hooks.shell_action({"type": "openAuxiliary", "target": target})
    answered = time.monotonic()
    if answer != {"ok": None}:
        raise RuntimeError(f"openAuxiliary answered {answer}")
    if not wait_for(lambda: label in hooks.visible(), 10, 0.001):
        raise RuntimeError(f"{label} never shown")
    visible = time.monotonic()
    if not wait_for(lambda: shown_text(hooks, label, text), 10, 0.001):
        raise RuntimeError(f"{label} never showed {text!r}")
    content = time.monotonic()
    hooks.shell_action({"type": "closeAuxiliary"}, label)
    if not wait_for(lambda: label not in hooks.visible(), 10, 0.005):
        raise RuntimeError(f"{label} never closed")
    return [(t - began) * 1000 for t in (answered, visible, content)]


def main():
    enter_session()
    rig = AgentRig(os.environ["VPNTOLVEK_SYSTEM_ROOT"], "real", PEERS, BIN)
    try:
        return measure(rig)
    finally:
        rig.close()


def measure(rig):
    app = start_app(APP, "--start-hidden", env=rig.app_env())
    hooks = Hooks()
    hooks.loaded()
    if not hooks.wait_text("main", "Publicado", "Câmeras"):
        raise RuntimeError("the app never showed the agent's state")
    results = {name: [] for name, *_ in WINDOWS}
    # Alternate the two windows so that neither gets a quieter machine.
    for _ in range(RUNS):
        for name, label, target, text in WINDOWS:
            results[name].append(one_open(hooks, label, target, text))
            time.sleep(0.05)
    code, _ = stop_app(app)
    for name, runs in results.items():
        first = runs[0]
        print(f"{name}: first open: answered {first[0]:.0f} ms, visible {first[1]:.0f} ms, content {first[2]:.0f} ms")
        for index, what in enumerate(("shell action answered", "visible", "content shown")):
            values = sorted(r[index] for r in runs)
            print(f"{name}: {what}: median {values[len(values) // 2]:.0f} ms, max {values[-1]:.0f} ms over {len(values)} opens")
    return 0 if code == 0 else 1


sys.exit(main())
