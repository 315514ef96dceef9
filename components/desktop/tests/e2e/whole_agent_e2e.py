#!/usr/bin/python3
"""The desktop app against the whole agent, end to end, through the app only.

    whole_agent_e2e.py APP PEERS BIN OUT

Inside tests/peers/desktop_session (trayer): the agent itself, `vpntolvek
--debug` in the session's system root (agent_rig.py --agent whole), the local
Dralvex application (http_peer.py on a port of this namespace), the service's
enrolment API (service_peer.py over HTTPS) and the tunnel server of the
Dralvex session (tests/peers/tunnel_server's dralvex_tunnel_server), then the
app's test build, driven by tray clicks and pointer clicks in its windows:
  1. the flyout waits for the agent ("Aguardando serviço local"); the agent
     starts while the local application is stopped: "Aguardando o Dralvex"
     with "Verificar agora";
  2. the local application back, "Verificar agora" (disabled while the agent
     looks) brings the enrolment ("Validando vínculo") and then the
     connected state, "Publicado" with the remote address;
  3. the agent killed: "Aguardando serviço local"; started again: "Publicado";
  4. a resource created in the resources window reaches the tunnel server as
     a mutation with the fields typed, and is listed as published once the
     server's next page carries it.
Screenshots of each step go to OUT. Every wait has a deadline.
"""

import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import (AgentRig, Checks, Hooks, enter_session, start_app, stop_app,  # noqa: E402
                        tray_icon_center, wait_for, window_geometry, xdotool)

APP, PEERS, BIN, OUT = sys.argv[1:5]
HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.abspath(os.path.join(HERE, "../../web"))
RUNNER = open(os.path.join(WEB, "e2e/engine-steps.js")).read()
PYTHON = "/usr/bin/python3"
FLYOUT_TITLE = "VPN Tolvek — Dralvex"
HOST = "ctr-1042.dralvex.tolvek.app"
CONTRACT = 1042
# The local application's port in this namespace: the same one when it comes back.
LOCAL_APP_PORT = 18080
check = Checks()


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(OUT, name)], check=False, timeout=30)


def read_first_line(proc, seconds):
    import select
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline().strip() if ready else ""


def enrolment_script():
    """The enrolment replies, their times from now: a poll token good for an
    hour, a refresh token for 30 days (the agent refuses more than 90)."""
    def at(seconds):
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))
    with open(os.path.join(HERE, "whole_agent_enrolment.json")) as f:
        text = f.read()
    return json.loads(text.replace("{poll_expires_at}", at(3600)).replace("{refresh_expires_at}", at(30 * 86400)))


class Peers:
    """The Dralvex peers of the run, each a child of the driver."""

    def __init__(self, work):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.procs = {}
        self.tunnel_record = os.path.join(work, "tunnel.jsonl")
        self.endpoint_file = os.path.join(work, "endpoint-id")
        self.gate = os.path.join(work, "local-app.gate")
        tunnel = subprocess.Popen(
            [os.path.join(BIN, "tests/peers/tunnel_server/dralvex_tunnel_server"),
             os.path.join(HERE, "whole_agent_tunnel.json"), "--record", self.tunnel_record,
             "--endpoint-file", self.endpoint_file], stdout=subprocess.PIPE, text=True)
        self.procs["tunnel"] = tunnel
        line = read_first_line(tunnel, 30)
        if not line:
            raise RuntimeError("the tunnel server did not start")
        self.tunnel = json.loads(line)
        service = {"bind": "127.0.0.1", "port": 0, "log": os.path.join(work, "service.jsonl"),
                   "tls": {"cert": self.tunnel["cert"], "key": self.tunnel["key"]},
                   "endpoint_id_file": self.endpoint_file,
                   "enrollment": enrolment_script()}
        self.service_port = int(self.start_http("service", "service_peer.py", service))

    def start_http(self, name, program, script):
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump(script, f)
        proc = subprocess.Popen([PYTHON, os.path.join(PEERS, program), path], stdout=subprocess.PIPE, text=True,
                                stderr=open(os.path.join(self.work, name + ".err"), "a"))
        self.procs[name] = proc
        port = read_first_line(proc, 30)
        if not port:
            raise RuntimeError(f"{name} did not start")
        return port

    def start_local_app(self, gated):
        """The local Dralvex application: an installed site under /sis and its
        activation for the contract; `gated` holds the activation's answer
        until the gate file exists."""
        activation = {"status": 200, "headers": [["Content-Type", "text/xml; charset=utf-8"]],
                      "body": f"<consulta><Cod_Contrato>{CONTRACT}</Cod_Contrato><HD>-45</HD></consulta>"}
        if gated:
            activation.update({"after_file": self.gate, "after_file_ms": 20000})
        script = {"bind": "127.0.0.1", "port": LOCAL_APP_PORT, "log": os.path.join(self.work, "local-app.jsonl"),
                  "routes": {"/sis": {"status": 301, "headers": [["Location", "/sis/"]]},
                             "/sis/": {"status": 302, "headers": [["Location", "/sis/DRALVEX_Login.asp"]]},
                             "/api/consulta_sis.asp": activation},
                  "default": {"status": 404}}
        self.start_http("local-app", "http_peer.py", script)

    def local_app_asked(self):
        try:
            with open(os.path.join(self.work, "local-app.jsonl")) as f:
                return "/api/consulta_sis.asp" in f.read()
        except OSError:
            return False

    def stop(self, name):
        proc = self.procs.pop(name, None)
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)

    def records(self):
        try:
            with open(self.tunnel_record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def agent_env(self):
        service = f"https://127.0.0.1:{self.service_port}"
        installation = os.path.join(self.work, "dralvex")
        os.makedirs(installation, exist_ok=True)
        env = {"SSL_CERT_FILE": self.tunnel["ca"],
               "CLIENT_TUNNEL_URL": self.tunnel["url"],
               "CLIENT_STANDARD_AUTHORIZE_URL": service + "/authorize",
               "CLIENT_STANDARD_TOKEN_URL": service + "/oauth/token",
               "CLIENT_ACTIVATION_URL": f"http://127.0.0.1:{LOCAL_APP_PORT}/api/consulta_sis.asp",
               "CLIENT_DRALVEX_INSTALLATION_DIR": installation,
               "CLIENT_UPDATE_ENABLED": "false",
               "CLIENT_RECONNECT_MIN_BACKOFF_MS": "200", "CLIENT_RECONNECT_MAX_BACKOFF_MS": "1000",
               "CLIENT_RECONNECT_JITTER_MS": "0"}
        path = os.path.join(self.work, "agent-env.json")
        with open(path, "w") as f:
            json.dump(env, f)
        return path

    def close(self):
        for name in list(self.procs):
            self.stop(name)


def status(hooks):
    return hooks.eval("main", "const e = document.querySelector('.bp-status'); return e ? e.textContent : null;")


class Statuses:
    """Every status line the flyout showed, in order, as often as it is read."""

    def __init__(self, hooks):
        self.hooks = hooks
        self.seen = []

    def read(self):
        s = status(self.hooks)
        if s is not None and (not self.seen or self.seen[-1] != s):
            self.seen.append(s)
        return s

    def wait(self, text, seconds=30, then=None):
        """True once the status reads `text`; `then(status)` runs on each new one."""
        last = [None]

        def reached():
            s = self.read()
            if then and s != last[0]:
                then(s)
            last[0] = s
            return s == text
        return bool(wait_for(reached, seconds, 0.05))


def element_center(hooks, label, script):
    return hooks.eval(label, "const e = (() => {" + script + "})(); if (!e) return null; "
                             "const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];")


def button_by_text(text):
    return "return [...document.querySelectorAll('button')].find(b => b.textContent.includes(%s));" % json.dumps(text)


def click_in_flyout(hooks, script, what):
    """A real pointer click on the element's centre in the shown flyout."""
    geo = window_geometry(FLYOUT_TITLE)
    box = element_center(hooks, "main", script)
    if not check(geo and box, f"{what} on the shown flyout ({geo}, {box})"):
        return False
    xdotool("mousemove", str(geo[0] + round(box[0])), str(geo[1] + round(box[1])), "click", "1")
    return True


def show_flyout(hooks, icon):
    if "main" in hooks.visible():
        return True
    xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "1")
    return check(wait_for(lambda: "main" in hooks.visible(), 10), "a tray click shows the flyout")


# The new resource as typed into the editor, and as it must reach the server.
NEW_RESOURCE_STEPS = [
    ["fill", "#resource-name", "Nova câmera"],
    ["fill", "#resource-description", "Entrada"],
    ["fill", "#resource-label", "nova"],
    ["fill", "#resource-scheme", "https"],
    ["fill", "#resource-host", "127.0.0.2"],
    ["fill", "#resource-port", "8443"],
    ["click", ".rv-save"],
]
# The text of the flyout's row of the new resource.
ROW_TEXT = ("const b = [...document.querySelectorAll('button')].find(b => b.getAttribute('aria-label') === 'Nova câmera'); "
            "return b ? b.innerText : null;")
EXPECTED_CREATE = {"kind": "create", "expected_namespace_generation": 5, "display_name": "Nova câmera", "label": "nova",
                   "origin_scheme": "https", "origin_host": "127.0.0.2", "origin_port": 8443, "description": "Entrada"}


def run(rig, peers):
    app = start_app(APP, "--start-hidden", env=rig.app_env(), output=os.path.join(OUT, "app-output.txt"))
    try:
        hooks = Hooks()
        check(hooks.loaded(), "main loaded")
        icon = wait_for(tray_icon_center, 15)
        if not check(icon, "the tray icon is embedded") or not show_flyout(hooks, icon):
            return
        statuses = Statuses(hooks)
        check(statuses.wait("Aguardando serviço local", 15), f"no agent yet: {statuses.seen}")
        screenshot("01-no-agent.png")

        # 1. The agent starts while the local application is stopped: the
        # flyout waits for it and offers the check.
        check("agent_pid" in rig.ask("start-agent"), "the agent started")
        check(statuses.wait("Aguardando o Dralvex", 30), f"the local application is not there: {statuses.seen}")
        check(hooks.wait_text("main", "Não foi possível consultar a instalação local.", "Verificar agora"),
              "the waiting state offers \"Verificar agora\"")
        screenshot("02-local-app-stopped.png")

        # 2. The local application is back (its answer held until the test
        # has seen the check under way); the agent learns it when asked.
        peers.start_local_app(gated=True)
        time.sleep(1)
        check(status(hooks) == "Aguardando o Dralvex", f"nothing changes before the check: {status(hooks)!r}")
        click_in_flyout(hooks, button_by_text("Verificar agora"), "\"Verificar agora\"")
        # While the agent looks (the application holds its answer) the
        # request is pending: the button stays disabled.
        check(wait_for(peers.local_app_asked, 5), "the check asked the local application")
        check(hooks.eval("main", "const b = (() => {" + button_by_text("Verificar agora") + "})(); return !!b && b.disabled;"),
              "\"Verificar agora\" is disabled while the agent looks")
        screenshot("03-checking.png")
        open(peers.gate, "w").close()
        shots = {"Validando vínculo": "04-enrolling.png", "Preparando vínculo": "04-preparing.png"}
        if not check(statuses.wait("Publicado", 60, then=lambda s: s in shots and screenshot(shots[s])),
                     f"the enrolment ends connected: {statuses.seen}"):
            return
        check(hooks.wait_text("main", HOST, "Seu endereço de acesso remoto"), f"the flyout shows {HOST}")
        order = [s for s in statuses.seen if s in ("Aguardando o Dralvex", "Validando vínculo", "Publicado")]
        check(order == ["Aguardando o Dralvex", "Validando vínculo", "Publicado"],
              f"the states in order: {statuses.seen}")
        print("flyout statuses:", statuses.seen, flush=True)
        screenshot("05-connected.png")

        # 3. The agent killed, then started again: its stored credential connects again.
        pid = rig.ask("status").get("agent_pid")
        check(rig.ask("kill-agent") == {"killed": pid}, "the agent killed")
        check(statuses.wait("Aguardando serviço local", 20), f"agent gone: {statuses.seen}")
        check(hooks.wait_text("main", "Não foi possível consultar o serviço VPN Tolvek."), "agent gone: explanation")
        screenshot("06-agent-killed.png")
        check("agent_pid" in rig.ask("start-agent"), "the agent started again")
        if not check(statuses.wait("Publicado", 60), f"connected after the restart: {statuses.seen}"):
            return
        check(hooks.wait_text("main", HOST), f"the flyout shows {HOST} again")
        screenshot("07-agent-back.png")

        # 4. A new resource from the flyout's "Adicionar".
        label = "auxiliary-resources"
        check(hooks.wait_text("main", "Câmeras", "Adicionar", seconds=30), "the flyout lists the server's resources")
        enabled = wait_for(lambda: hooks.eval("main", "const b = (() => {" + button_by_text("Adicionar") +
                                              "})(); return !!b && !b.disabled;"), 30)
        check(enabled, "\"Adicionar\" is enabled")
        if not click_in_flyout(hooks, button_by_text("Adicionar"), "\"Adicionar\""):
            return
        if not check(wait_for(lambda: label in hooks.visible(), 10), "the resources window is shown"):
            return
        check(hooks.loaded(label), "the resources window loaded")
        check(hooks.wait_text(label, "Novo recurso"), "the editor for a new resource")
        ran = hooks.eval(label, f"return await ({RUNNER})({json.dumps(NEW_RESOURCE_STEPS)});")
        check(ran is True, f"the form filled and sent: {ran}")
        sent = wait_for(lambda: [r["mutation"] for r in peers.records() if r.get("event") == "mutation"], 20)
        check(sent, f"a mutation reached the tunnel server: {peers.records()[-10:]}")
        if sent:
            print("mutation as the server got it:", json.dumps(sent[0], ensure_ascii=False), flush=True)
            fields = {k: v for k, v in sent[0].items() if k != "operation_id"}
            check(len(sent) == 1 and fields == EXPECTED_CREATE, f"the mutation's fields: {sent}")
            check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                               sent[0].get("operation_id", "")), f"the operation id: {sent[0].get('operation_id')!r}")
        screenshot("08-create-sent.png")
        # The server's next page carries it: the editor closes once that is confirmed.
        check(wait_for(lambda: label not in hooks.visible(), 30), "the confirmed create closes the editor's window")
        check(any(r.get("event") == "page" and r.get("index") == 1 for r in peers.records()),
              "the server served the page with the new resource")
        check(hooks.wait_text("main", "Nova câmera", "Câmeras"), "the flyout lists the new resource")
        row = wait_for(lambda: (lambda t: t if t and "Publicado" in t else None)(hooks.eval("main", ROW_TEXT)), 15)
        check(row, f"the new resource is listed as published: {hooks.eval('main', ROW_TEXT)!r}")
        show_flyout(hooks, icon)
        screenshot("09-create-confirmed.png")
        check(hooks.snapshot("main", os.path.join(OUT, "09-flyout.png")), "a picture of the flyout")
    finally:
        code, _ = stop_app(app)
        check(code == 0, f"SIGTERM ends the app with 0, got {code}")


def main():
    os.makedirs(OUT, exist_ok=True)
    # What earlier runs left in OUT must not count.
    for name in os.listdir(OUT):
        path = os.path.join(OUT, name)
        if os.path.isfile(path):
            os.unlink(path)
    enter_session()
    root = os.environ["VPNTOLVEK_SYSTEM_ROOT"]
    peers = Peers(os.path.join(os.path.dirname(root), "peers"))
    try:
        rig = AgentRig(root, "whole", PEERS, BIN, "--agent-env", peers.agent_env(), "--defer-agent", "yes")
        try:
            run(rig, peers)
        finally:
            rig.close()
            for name in ("agent.err", "agent.out", "var/lib/vpntolvek/logs/client.log"):
                src = os.path.join(root, name)
                if os.path.exists(src):
                    with open(src, "rb") as f, open(os.path.join(OUT, os.path.basename(name)), "wb") as g:
                        g.write(f.read())
    finally:
        for name in ("tunnel.jsonl", "service.jsonl", "local-app.jsonl"):
            src = os.path.join(peers.work, name)
            if os.path.exists(src):
                with open(src, "rb") as f, open(os.path.join(OUT, name), "wb") as g:
                    g.write(f.read())
        peers.close()
    return check.finish("whole_agent_e2e")


sys.exit(main())
