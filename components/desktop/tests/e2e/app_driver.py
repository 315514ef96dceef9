"""Driving the desktop app's test build from a test, inside tests/peers/desktop_session.

The pieces every end-to-end run needs: bounded waits, the app's test hooks
(desktop-test.s<sid>.hooks beside the instance lock), the tray icon under
trayer, the xdg-open shim's record and agent_rig.py. Nothing here waits
without a deadline.
"""

import glob
import json
import os
import signal
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Checks:
    """Collects failed checks; a run ends with `finish`."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        if not condition:
            self.failures.append(what)
            print(f"FAILED: {what}", flush=True)
        return bool(condition)

    def finish(self, name):
        print("FAILED" if self.failures else "PASSED", name, flush=True)
        return 1 if self.failures else 0


def wait_for(predicate, seconds=20.0, step=0.05):
    """The predicate's first truthy value within the deadline, else None."""
    until = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= until:
            return None
        time.sleep(step)


def enter_session():
    """Gives this process, and every app it starts, one audit session of its own."""
    with open("/proc/self/loginuid", "w") as f:
        f.write(str(os.getuid()))


def runtime_dir():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "vpntolvek")


def own_session_id():
    with open("/proc/self/sessionid") as f:
        return int(f.read())


class Hooks:
    """One connection to an app's test hooks: by default those of the app that
    serves this audit session; with `since` (a time.time() value) those of the
    app that bound its hooks last, at or after that moment (a test that starts
    instances one after another). The newest connection is `Hooks.current`."""

    current = None

    def __init__(self, seconds=30.0, since=None):
        self.since = since
        self.path = None if since is not None else os.path.join(runtime_dir(), f"desktop-test.s{own_session_id()}.hooks")
        self.sock = wait_for(self._connect, seconds)
        if not self.sock:
            raise RuntimeError(f"the test hooks never answered at {self.path or runtime_dir()}")
        self.sock.settimeout(30)
        self.file = self.sock.makefile("rw")
        Hooks.current = self

    def _connect(self):
        path = self.path
        if path is None:
            paths = [p for p in glob.glob(os.path.join(runtime_dir(), "desktop-test.s*.hooks"))
                     if os.path.getmtime(p) >= self.since]
            if not paths:
                return None
            path = max(paths, key=os.path.getmtime)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            return None

    def close(self):
        self.file.close()
        self.sock.close()

    def ask(self, **request):
        self.file.write(json.dumps(request) + "\n")
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise RuntimeError("the test hooks closed")
        return json.loads(line)

    def eval(self, label, script):
        """The script's value (a function body, awaited); ("error", text) when it threw."""
        answer = self.ask(op="eval", label=label, script=script)
        if not answer.get("ok"):
            return ("error", answer.get("error"))
        return json.loads(answer["value"]) if answer["value"] != "null" else None

    def visible(self):
        return self.ask(op="state")["visible"]

    def loaded(self, label="main", seconds=30.0):
        return wait_for(lambda: self.eval(label, "return document.readyState === 'complete' && !!window.__VPNTOLVEK_IPC__") is True,
                        seconds)

    def text(self, label):
        """The page's visible text (innerText of #app), or None while the page is not there."""
        value = self.eval(label, "const a = document.getElementById('app'); return a ? a.innerText : null;")
        return value if isinstance(value, str) else None

    def wait_text(self, label, *parts, seconds=20.0):
        """The page's text once it holds every part within the deadline, else None."""
        return wait_for(lambda: (lambda t: t if t is not None and all(p in t for p in parts) else None)(self.text(label)),
                        seconds, 0.1)

    def shell_action(self, action, label="main"):
        return self.eval(label, "return await window.webkit.messageHandlers.invoke.postMessage("
                                 "{command: 'shell_action', args: {action: %s}});" % json.dumps(action))

    def snapshot(self, label, path):
        return bool(self.ask(op="snapshot", label=label, path=path).get("ok"))


def start_app(app, *args, env=None, output=None):
    """The app as a child. Its output goes to pipes, or to the file `output`
    when processes it starts outlive it (they inherit its standard handles)."""
    if output:
        with open(output, "ab") as f:
            return subprocess.Popen([app, *args], stdout=f, stderr=f, env=env)
    return subprocess.Popen([app, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def stop_app(proc, sig=signal.SIGTERM, seconds=20):
    """Signals the app and waits for its end: (exit code, standard error)."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        _, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate(timeout=10)
    return proc.returncode, err


def wait_exit(proc, seconds=20):
    """The app's exit code once it ended within the deadline, else None (it is then killed)."""
    try:
        proc.wait(timeout=seconds)
        return proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
        return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout.strip()


def window_geometry(name):
    """x, y, width, height of the first window of that name (xwininfo), or None."""
    out = subprocess.run(["xwininfo", "-name", name], capture_output=True, text=True, timeout=10).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    if len(values) < 4:
        return None
    return values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"]


def tray_icon_center():
    """(x, y, geometry): the centre of the app's icon embedded in trayer (its
    window carries the tooltip title) while it is mapped and has its size, else None."""
    info = subprocess.run(["xwininfo", "-name", "VPN Tolvek"], capture_output=True, text=True, timeout=10).stdout
    if "Map State: IsViewable" not in info:
        return None
    geo = window_geometry("VPN Tolvek")
    if not geo or geo[2] <= 1 or geo[3] <= 1:
        return None
    x, y, w, h = geo
    return x + w // 2, y + h // 2, geo


def processes_of(executable):
    """Pids whose image is that file."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.samefile(os.readlink(f"/proc/{entry}/exe"), executable):
                pids.append(int(entry))
        except OSError:
            continue
    return pids


class AgentRig:
    """agent_rig.py run as a child: the agent's side of a run (see README.md)."""

    def __init__(self, root, agent, peers, bin_dir, *extra):
        self.root = root
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "agent_rig.py"), "run", root, "--agent", agent,
             "--peers", peers, "--bin", bin_dir, *extra], stdout=subprocess.PIPE, text=True)
        line = self._first_line(60)
        self.ready = json.loads(line) if line else None
        if not self.ready or not self.ready.get("ready"):
            self.close()
            raise RuntimeError("agent_rig.py did not get ready")

    def _first_line(self, seconds):
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        return self.proc.stdout.readline() if ready else None

    def ask(self, *words):
        out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "agent_rig.py"), "ask", self.root, *words],
                             capture_output=True, text=True, timeout=120)
        try:
            return json.loads(out.stdout)
        except ValueError:
            return {"error": out.stdout + out.stderr}

    def app_env(self, **extra):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.ready["bus"]
        env["VT_FAKE_LOGIN_SESSION"] = self.ready["login_session"]
        env.update(extra)
        return env

    def records(self):
        try:
            with open(self.ready["record"]) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask("quit")
            except subprocess.TimeoutExpired:
                pass
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


def desktop_log_lines():
    path = os.path.join(os.environ["XDG_STATE_HOME"], "VpnTolvek", "logs", "desktop.log")
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def exit_sockets(pid):
    return glob.glob(os.path.join(os.environ["VPNTOLVEK_SYSTEM_ROOT"], f"run/user/{os.getuid()}/vpntolvek/UninstallExit.v1.s*.p{pid}"))
