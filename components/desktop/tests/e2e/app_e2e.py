#!/usr/bin/python3
"""The desktop app end to end: its test build under tests/peers/desktop_session
(trayer, the xdg-open shim) against an agent that agent_rig.py starts.

    app_e2e.py real|fake APP PEERS BIN OUT

real: tests/peers/agent_pipe_host (the agent's own pipe server) with its
"Publicado" script: a tray click shows the status and the address, "Abrir no
navegador" hands https://<host>/dralvex to xdg-open, a pushed
dralvex_state_changed changes the status, the agent killed and started again,
a new resource from the flyout reaching the agent as its create, and a root
request on the exit socket ending the app with 0.
fake: tests/peers/fake_agent.py: the agent killed and started again, SIGTERM
ending the app with 0, then an agent of another version with every window
hidden: the app hands over to the copy of itself in the data folder's
"current" and that copy runs hidden under a new pid.
Screenshots go to OUT. Every wait has a deadline.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import (AgentRig, Checks, Hooks, desktop_log_lines, enter_session, exit_sockets,  # noqa: E402
                        processes_of, start_app, stop_app, tray_icon_center, wait_exit, wait_for, window_geometry,
                        xdotool)

AGENT, APP, PEERS, BIN, OUT = sys.argv[1:6]
WEB = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../web"))
RUNNER = open(os.path.join(WEB, "e2e/engine-steps.js")).read()
FLYOUT_TITLE = "VPN Tolvek — Dralvex"
HOST = "ctr-1042.dralvex.tolvek.app"
UNAVAILABLE = ("Aguardando serviço local", "Não foi possível consultar o serviço VPN Tolvek.")
HANDOVER_LINE = "desktop_update_handoff status=restarted visibility=hidden"
check = Checks()
os.makedirs(OUT, exist_ok=True)


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(OUT, name)], check=False, timeout=30)


def status(hooks):
    return hooks.eval("main", "const e = document.querySelector('.bp-status'); return e ? e.textContent : null;")


def wait_status(hooks, text, seconds=20):
    return wait_for(lambda: status(hooks) == text, seconds, 0.1)


def click_in_flyout(hooks, selector):
    """A real pointer click on the element's centre in the shown flyout."""
    geo = window_geometry(FLYOUT_TITLE)
    box = hooks.eval("main", "const e = document.querySelector(%s); if (!e) return null; const r = e.getBoundingClientRect(); "
                             "return [r.x + r.width / 2, r.y + r.height / 2];" % json.dumps(selector))
    if not check(geo and box, f"{selector} on the shown flyout ({geo}, {box})"):
        return False
    xdotool("mousemove", str(geo[0] + round(box[0])), str(geo[1] + round(box[1])), "click", "1")
    return True


def app_env(rig):
    env = rig.app_env(VT_XDG_OPEN_LOG=os.path.join(OUT, "xdg-open.log"))
    env["PATH"] = PEERS + os.pathsep + env["PATH"]
    return env


def opened_addresses():
    try:
        with open(os.path.join(OUT, "xdg-open.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


def mutations(rig):
    return [r["mutation"] for r in rig.records() if "mutation" in r]


# The new resource as typed into the editor, and as it must reach the agent.
NEW_RESOURCE_STEPS = [
    ["fill", "#resource-name", "Nova câmera"],
    ["fill", "#resource-description", "Entrada"],
    ["fill", "#resource-label", "nova"],
    ["fill", "#resource-scheme", "https"],
    ["fill", "#resource-host", "127.0.0.2"],
    ["fill", "#resource-port", "8443"],
    ["click", ".rv-save"],
]


def run_real(rig):
    env = app_env(rig)
    app = start_app(APP, "--start-hidden", env=env)
    hooks = Hooks()
    check(hooks.loaded(), "main loaded")
    check(hooks.visible() == [], "a hidden start shows nothing")

    icon = wait_for(tray_icon_center, 15)
    if not check(icon, "the tray icon is embedded"):
        return stop_app(app)
    xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "1")
    check(wait_for(lambda: "main" in hooks.visible(), 10), "a tray click shows the flyout")
    check(wait_status(hooks, "Publicado"), f"the flyout shows \"Publicado\", not {status(hooks)!r}")
    check(hooks.wait_text("main", HOST), f"the flyout shows {HOST}")
    screenshot("published.png")

    if click_in_flyout(hooks, '[aria-label="Abrir no navegador"]'):
        check(wait_for(lambda: opened_addresses() == [f"https://{HOST}/dralvex"], 10),
              f"xdg-open got https://{HOST}/dralvex alone: {opened_addresses()}")

    # The flyout may have hidden for the browser: show it again for the rest.
    if "main" not in hooks.visible():
        xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "1")
        check(wait_for(lambda: "main" in hooks.visible(), 10), "a tray click shows the flyout again")

    check(rig.ask("scene", "restricted") == {"scene": "applied restricted"}, "scene restricted")
    check(wait_status(hooks, "Acesso restrito", 15),
          f"a pushed dralvex_state_changed (restricted) changes the status, not {status(hooks)!r}")
    screenshot("restricted.png")

    pid = rig.ready["agent_pid"]
    check(rig.ask("kill-agent") == {"killed": pid}, "the agent killed")
    check(wait_status(hooks, UNAVAILABLE[0]), f"agent gone: {UNAVAILABLE[0]!r}, not {status(hooks)!r}")
    check(hooks.wait_text("main", *UNAVAILABLE), f"agent gone: {UNAVAILABLE}")
    screenshot("agent-gone.png")
    check("agent_pid" in rig.ask("start-agent"), "the agent started again")
    # A new agent process starts from its script again: "Publicado".
    check(wait_status(hooks, "Publicado", 30), f"back after the restart, not {status(hooks)!r}")

    # A new resource from the flyout's resources panel.
    label = "auxiliary-resources"
    check(hooks.wait_text("main", "Adicionar"), "the resources panel offers \"Adicionar\"")
    opened = hooks.eval("main", "const b = [...document.querySelectorAll('button')].find(b => b.textContent.includes('Adicionar')); "
                                "if (!b) return false; b.click(); return true;")
    check(opened is True, "\"Adicionar\" clicked")
    check(wait_for(lambda: label in hooks.visible(), 10), "the resources window is shown")
    check(hooks.loaded(label), "the resources window loaded")
    check(hooks.wait_text(label, "Novo recurso"), "the editor for a new resource")
    ran = hooks.eval(label, f"return await ({RUNNER})({json.dumps(NEW_RESOURCE_STEPS)});")
    check(ran is True, f"the form filled and sent: {ran}")
    sent = wait_for(lambda: [m for m in mutations(rig) if m.get("kind") == "create"], 15)
    check(sent, f"a create reached the agent: {rig.records()}")
    if sent:
        print("create as the agent got it:", json.dumps(sent[0], ensure_ascii=False), flush=True)
        fields = {k: v for k, v in sent[0].items() if k != "operation_id"}
        check(len(sent) == 1 and fields == EXPECTED_CREATE, f"the create's payload: {sent}")
        check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", sent[0].get("operation_id", "")),
              f"the create's operation id: {sent[0].get('operation_id')!r}")
    check(hooks.wait_text(label, "A alteração foi enviada. Aguarde a confirmação antes de repetir."),
          "the create sent: the editor waits for its outcome")
    screenshot("create-sent.png")
    # The outcome counts once a later page than the one that showed it applied
    # has come: two scenes, the second after the app took the first. The pages
    # name only the operation id of the agent's operation_accepted (the
    # script's answer to the first create), so the editor closing shows that
    # the app took that answer too.
    check(rig.ask("scene", "create_applied") == {"scene": "applied create_applied"}, "scene create_applied")
    check(wait_for(lambda: projection_generation(hooks) == "9", 15), "the app took the page that shows the create applied")
    check(label in hooks.visible(), "the editor stays until the outcome is confirmed")
    check(rig.ask("scene", "create_confirmed") == {"scene": "applied create_confirmed"}, "scene create_confirmed")
    if not check(wait_for(lambda: label not in hooks.visible(), 15), "the applied create closes the editor's window"):
        snap = hooks.eval("main", "return await window.webkit.messageHandlers.invoke.postMessage({command: 'get_snapshot', args: {}});")
        resources = (snap or {}).get("ok", {}).get("resources") or {}
        print("resources:", {k: resources.get(k) for k in ("lastSubmission", "pendingOperations", "createPending")},
              "page:", hooks.text(label), flush=True)
    check(hooks.wait_text("main", "Nova câmera"), "the flyout lists the new resource")
    # The flyout hid when the resources window came: the page's own picture.
    check(hooks.snapshot("main", os.path.join(OUT, "create-applied.png")), "a picture of the flyout")

    sockets = exit_sockets(app.pid)
    if check(len(sockets) == 1, f"one exit socket for the app: {sockets}"):
        answer = subprocess.run(["/usr/bin/python3", os.path.join(PEERS, "exit_socket_client.py"), sockets[0], "565455580101"],
                                capture_output=True, text=True, timeout=30).stdout.strip()
        check(answer == "565455410101", f"the exit socket answers {answer!r}")
        code = wait_exit(app, 20)
        check(code == 0, f"a root exit-socket request ends the app with 0, got {code}")
    else:
        stop_app(app)


# The create exactly as the management coordinator received it (its
# operation id aside: a new one each time).
EXPECTED_CREATE = {"kind": "create", "expected_namespace_generation": 5, "display_name": "Nova câmera", "label": "nova",
                   "origin_scheme": "https", "origin_host": "127.0.0.2", "origin_port": 8443, "description": "Entrada"}


def projection_generation(hooks):
    snap = hooks.eval("main", "return await window.webkit.messageHandlers.invoke.postMessage({command: 'get_snapshot', args: {}});")
    resources = snap.get("ok", {}).get("resources") if isinstance(snap, dict) else None
    return resources.get("projectionGeneration") if resources else None


def become_subreaper():
    """Orphans of this process's descendants become its children: the app
    that the restart helper starts can be waited for."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def run_fake(rig):
    env = app_env(rig)
    app = start_app(APP, env=env)
    hooks = Hooks()
    check(hooks.loaded(), "main loaded")
    check(wait_for(lambda: "main" in hooks.visible(), 10), "a visible start shows the flyout")
    check(wait_for(lambda: status(hooks) not in (None, UNAVAILABLE[0]), 20),
          f"the app reached the fake agent: {status(hooks)!r}")
    before = status(hooks)
    print(f"status from the fake agent: {before!r}", flush=True)
    check(rig.ask("kill-agent").get("killed"), "the agent killed")
    check(wait_status(hooks, UNAVAILABLE[0]), f"agent gone: {UNAVAILABLE[0]!r}, not {status(hooks)!r}")
    check(hooks.wait_text("main", *UNAVAILABLE), f"agent gone: {UNAVAILABLE}")
    check("agent_pid" in rig.ask("start-agent"), "the agent started again")
    check(wait_status(hooks, before, 30), f"back after the restart: {before!r}, not {status(hooks)!r}")
    code, err = stop_app(app)
    check(code == 0, f"SIGTERM ends the app with 0, got {code}: {err[-500:]}")


def run_handover(rig):
    """An agent of another version: the app, every window hidden, hands over
    to the copy of the test build in <data>/current."""
    check(become_subreaper(), "the driver waits for the restarted app")
    current = os.path.join(os.environ["CLIENT_PRODUCT_DATA_DIR"], "current")
    os.makedirs(current, exist_ok=True)
    copy = os.path.join(current, "vpntolvek-desktop")
    shutil.copy2(APP, copy)
    env = app_env(rig)
    output = os.path.join(OUT, "handover-output.txt")
    open(output, "wb").close()
    old = start_app(APP, "--start-hidden", env=env, output=output)
    code = wait_exit(old, 30)
    check(code == 0, f"the old app ends with 0 for the hand-over, got {code}")
    new = wait_for(lambda: [p for p in processes_of(copy) if b"--start-hidden" in open(f"/proc/{p}/cmdline", "rb").read()], 30)
    if not check(new and len(new) == 1, f"one restarted app from current: {new}"):
        return
    pid = new[0]
    check(pid != old.pid, "the restarted app has a new pid")
    # The helper writes the line: "<ms> pid=<helper> desktop_update_handoff ...".
    logged = wait_for(lambda: [line for line in desktop_log_lines() if line.endswith(HANDOVER_LINE)], 10)
    check(logged and len(logged) == 1 and f"pid={old.pid} " not in logged[0] and f"pid={pid} " not in logged[0],
          f"the restart helper logged {HANDOVER_LINE!r} once: {desktop_log_lines()}")
    hooks = Hooks()
    check(hooks.loaded(), "the restarted app's page loaded")
    check(hooks.visible() == [], f"the restarted app is hidden: {hooks.visible()}")
    hooks.close()
    # The copy names the build's own version too, so it sees the same
    # difference: its own attempt finds itself in "current", fails once and
    # leaves it running.
    check(wait_for(lambda: "desktop_update_handoff_failed" in open(output, errors="replace").read(), 10),
          "the restarted app's own attempt fails")
    os.kill(pid, signal.SIGTERM)
    ended = wait_for(lambda: (lambda r: r if r[0] == pid else None)(os.waitpid(pid, os.WNOHANG)), 20)
    check(ended and os.waitstatus_to_exitcode(ended[1]) == 0, f"SIGTERM ends the restarted app with 0: {ended}")
    with open(output, errors="replace") as f:
        text = f.read()
    check(text.count("desktop_update_handoff_failed") == 1, f"one failed attempt in all: {text[-1500:]}")


def main():
    # What earlier runs left in OUT must not count.
    for name in os.listdir(OUT):
        path = os.path.join(OUT, name)
        if os.path.isfile(path):
            os.unlink(path)
    enter_session()
    root = os.environ["VPNTOLVEK_SYSTEM_ROOT"]
    if AGENT == "real":
        rig = AgentRig(root, "real", PEERS, BIN)
        try:
            run_real(rig)
        finally:
            rig.close()
    else:
        rig = AgentRig(root, "fake", PEERS, BIN)
        try:
            run_fake(rig)
        finally:
            rig.close()
        rig = AgentRig(root, "fake", PEERS, BIN, "--fake-version", "0.2.0")
        try:
            run_handover(rig)
        finally:
            rig.close()
    return check.finish(f"app_e2e {AGENT}")


sys.exit(main())
