#!/usr/bin/python3
"""The agent's side of the desktop app's end-to-end runs, in one process.

  agent_rig.py run ROOT --agent real|fake|whole --peers DIR --bin DIR [--script FILE] [--fake-mode MODE]
                   [--fake-version V] [--agent-env FILE] [--defer-agent yes]
  agent_rig.py ask ROOT COMMAND...

`run` makes ROOT a system root for the app (VPNTOLVEK_SYSTEM_ROOT=ROOT), then
starts, all as children of its own:
  - a private D-Bus daemon, named to the app as its system bus;
  - fake_systemd1 on it, whose script names the agent as the main process of
    "vpntolvek-client.service" while the agent runs ("inactive 0" otherwise);
  - fake_login1 on it, with one local user session of the rig's user, "desktop": a
    process started with VT_FAKE_LOGIN_SESSION=desktop in its environment is
    in it, as the agent's check of its pipe clients asks;
  - the agent on ROOT/run/vpntolvek/VpnTolvek.Desktop.v1: "real" is
    agent_pipe_host (the agent's own pipe server over scripted components,
    SCRIPT as its script, default DIR/agent_pipe_host/published.json), "fake"
    is fake_agent.py (MODE, default "accept", with the agent's golden frames;
    its hello names version V, default "0.1.101"), "whole" is the agent
    itself, `vpntolvek --debug` with ROOT as its system root and the settings
    of the JSON object in FILE (--agent-env) as its environment; it is up once
    its socket is there (its output goes to ROOT/agent.out and agent.err).
    With --defer-agent yes the agent waits for the first start-agent.
The agent runs as root outside any audit session, as the service does, so
the app's check of its server passes. `run` prints one JSON line
  {"ready": true, "system_root": ROOT, "bus": ADDRESS, "socket": PATH,
   "agent_pid": N, "control": PATH, "record": PATH, "login_session": "desktop"}
and then serves its control socket ROOT/rig.sock, one command per
connection, one JSON line back:
  kill-agent        SIGKILL the agent (as a crash)          {"killed": PID}
  stop-agent        SIGTERM, wait for its end               {"exit": CODE}
  start-agent       start it again (a new pid)              {"agent_pid": N}
  scene NAME        ask agent_pipe_host for a scene         {"scene": "applied NAME"}
  status            what runs                               {"agent_pid": N|null, ...}
  quit              end everything                          {"quit": true}
SIGTERM or SIGINT also ends everything. Every wait has a deadline.
`ask` sends one command to a running rig and prints its answer.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

UNSET_AUDIT = "4294967295"
UNIT_SOCKET = "run/vpntolvek/VpnTolvek.Desktop.v1"
LOGIN_SESSION = "desktop"


def outside_session():
    # Runs in the child before exec: root may unset its login uid, which
    # also leaves the audit session.
    with open("/proc/self/loginuid", "w") as f:
        f.write(UNSET_AUDIT)


def read_line(proc, deadline_s):
    """The child's next output line, or None when it ends or the deadline passes."""
    import select
    end = time.monotonic() + deadline_s
    line = b""
    fd = proc.stdout.fileno()
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        ch = os.read(fd, 1)
        if not ch:
            return None
        if ch == b"\n":
            return line.decode(errors="replace")
        line += ch


class Rig:
    def __init__(self, root, options):
        self.root = os.path.abspath(root)
        self.options = options
        self.peers = options["peers"]
        self.bin = options["bin"]
        self.socket = os.path.join(self.root, UNIT_SOCKET)
        self.control = os.path.join(self.root, "agent-control.sock")
        self.record = os.path.join(self.root, "agent-record.jsonl")
        self.units = os.path.join(self.root, "systemd1.script")
        self.sessions = os.path.join(self.root, "login1.sessions")
        self.bus = None
        self.agent = None
        self.children = []

    def start(self):
        os.makedirs(os.path.dirname(self.socket), mode=0o755, exist_ok=True)
        os.chmod(os.path.dirname(self.socket), 0o755)
        self.write_units("inactive 0\n")
        bus = subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
             "--address=unix:path=" + os.path.join(self.root, "system_bus")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(bus)
        self.bus = read_line(bus, 30)
        if not self.bus:
            raise RuntimeError("the D-Bus daemon gave no address")
        systemd = subprocess.Popen(
            [os.path.join(self.bin, "tests/peers/fake_systemd1/fake_systemd1"), self.units],
            stdout=subprocess.PIPE, env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus, "PATH": "/usr/bin:/bin"})
        self.children.append(systemd)
        if read_line(systemd, 30) != "ready":
            raise RuntimeError("fake_systemd1 did not start")
        with open(self.sessions, "w") as f:
            f.write("%s %d local user\n" % (LOGIN_SESSION, os.getuid()))
        login1 = subprocess.Popen(
            [os.path.join(self.bin, "tests/peers/fake_login1/fake_login1"), self.sessions],
            stdout=subprocess.PIPE, env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus, "PATH": "/usr/bin:/bin"})
        self.children.append(login1)
        if read_line(login1, 30) != "ready":
            raise RuntimeError("fake_login1 did not start")
        if self.options.get("defer_agent") != "yes":
            self.start_agent()

    def write_units(self, text):
        path = self.units + ".new"
        with open(path, "w") as f:
            f.write(text)
        os.replace(path, self.units)

    def whole_agent(self):
        """The agent itself: up once its socket is there (a killed one leaves
        its socket behind, so that goes first)."""
        with open(self.options["agent_env"]) as f:
            settings = json.load(f)
        env = {"PATH": "/usr/bin:/bin", "VPNTOLVEK_SYSTEM_ROOT": self.root, "DBUS_SYSTEM_BUS_ADDRESS": self.bus}
        env.update(settings)
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        out = open(os.path.join(self.root, "agent.out"), "ab")
        err = open(os.path.join(self.root, "agent.err"), "ab")
        agent = subprocess.Popen([os.path.join(self.bin, "apps/public-client/vpntolvek"), "--debug"], stdout=out,
                                 stderr=err, stdin=subprocess.DEVNULL, env=env, preexec_fn=outside_session)
        out.close()
        err.close()
        until = time.monotonic() + 30
        while not os.path.exists(self.socket):
            if agent.poll() is not None or time.monotonic() > until:
                agent.kill()
                agent.wait(10)
                return {"error": "the agent did not start"}
            time.sleep(0.05)
        self.agent = agent
        self.write_units("active %d\n" % agent.pid)
        return {"agent_pid": agent.pid}

    def start_agent(self):
        if self.agent is not None:
            return {"error": "the agent runs"}
        if self.options["agent"] == "whole":
            return self.whole_agent()
        if self.options["agent"] == "real":
            script = self.options.get("script") or os.path.join(self.peers, "agent_pipe_host/published.json")
            argv = [os.path.join(self.bin, "tests/peers/agent_pipe_host/agent_pipe_host"), self.socket, script,
                    "--control", self.control, "--record", self.record]
        else:
            argv = ["/usr/bin/python3", os.path.join(self.peers, "fake_agent.py"), self.socket,
                    self.options.get("fake_mode") or "accept",
                    "--golden", os.path.join(self.options["source"], "libs/desktop-protocol/tests/golden/agent_frames.txt"),
                    "--record", self.record, "--binary-version", self.options.get("fake_version") or "0.1.101"]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        agent = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, preexec_fn=outside_session)
        first = read_line(agent, 30)
        if first is None or not (first == "ready" or first.startswith('{"ready":true')):
            agent.kill()
            agent.wait(10)
            return {"error": "the agent did not start"}
        self.agent = agent
        self.write_units("active %d\n" % agent.pid)
        return {"agent_pid": agent.pid}

    def end_agent(self, sig):
        if self.agent is None:
            return None
        pid = self.agent.pid
        self.write_units("inactive 0\n")
        self.agent.send_signal(sig)
        try:
            code = self.agent.wait(30)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            code = self.agent.wait(10)
        self.agent = None
        return pid, code

    def command(self, words):
        if not words:
            return {"error": "no command"}
        verb = words[0]
        if verb == "kill-agent":
            ended = self.end_agent(signal.SIGKILL)
            return {"killed": ended[0]} if ended else {"error": "no agent"}
        if verb == "stop-agent":
            ended = self.end_agent(signal.SIGTERM)
            return {"exit": ended[1]} if ended else {"error": "no agent"}
        if verb == "start-agent":
            return self.start_agent()
        if verb == "scene" and len(words) == 2:
            if self.options["agent"] != "real" or self.agent is None:
                return {"error": "scenes need the real agent running"}
            answer = subprocess.run(["/usr/bin/python3", os.path.join(self.peers, "agent_pipe_host/scene.py"),
                                     self.control, words[1]], capture_output=True, text=True, timeout=30)
            return {"scene": answer.stdout.strip()}
        if verb == "status":
            return {"agent_pid": self.agent.pid if self.agent else None, "bus": self.bus, "socket": self.socket}
        return {"error": "unknown command " + " ".join(words)}

    def stop(self):
        self.end_agent(signal.SIGTERM)
        for child in reversed(self.children):
            child.kill()
            child.wait(10)
        self.children = []


def run(argv):
    root = argv[0]
    options = {"agent": None, "peers": None, "bin": None, "script": None, "fake_mode": None, "fake_version": None,
               "agent_env": None, "defer_agent": None,
               "source": os.path.abspath(os.path.join(os.path.dirname(__file__), "../../../.."))}
    rest = argv[1:]
    while rest:
        if len(rest) < 2:
            print(__doc__, file=sys.stderr)
            return 2
        flag, value, rest = rest[0], rest[1], rest[2:]
        key = {"--agent": "agent", "--peers": "peers", "--bin": "bin", "--script": "script",
               "--fake-mode": "fake_mode", "--fake-version": "fake_version", "--agent-env": "agent_env",
               "--defer-agent": "defer_agent"}.get(flag)
        if key is None:
            print(__doc__, file=sys.stderr)
            return 2
        options[key] = value
    if (options["agent"] not in ("real", "fake", "whole") or not options["peers"] or not options["bin"] or
            (options["agent"] == "whole") != bool(options["agent_env"])):
        print(__doc__, file=sys.stderr)
        return 2

    rig = Rig(root, options)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    try:
        rig.start()
        rig_socket = os.path.join(rig.root, "rig.sock")
        if os.path.exists(rig_socket):
            os.unlink(rig_socket)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(rig_socket)
        listener.listen(8)
        listener.settimeout(0.2)
        print(json.dumps({"ready": True, "system_root": rig.root, "bus": rig.bus, "socket": rig.socket,
                          "agent_pid": rig.agent.pid if rig.agent else None, "control": rig.control,
                          "record": rig.record, "login_session": LOGIN_SESSION}, separators=(",", ":")), flush=True)
        while not stopping:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while not data.endswith(b"\n") and len(data) < 4096:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except socket.timeout:
                    continue
                words = data.decode(errors="replace").split()
                if words == ["quit"]:
                    conn.sendall(b'{"quit":true}\n')
                    break
                answer = rig.command(words)
                conn.sendall(json.dumps(answer, separators=(",", ":")).encode() + b"\n")
    finally:
        rig.stop()
    return 0


def ask(argv):
    root, words = argv[0], argv[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(os.path.join(root, "rig.sock"))
        s.sendall(" ".join(words).encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    print(answer.decode(errors="replace").strip(), flush=True)
    return 0 if answer and b'"error"' not in answer else 1


def main(argv):
    if len(argv) >= 2 and argv[0] == "run":
        return run(argv[1:])
    if len(argv) >= 3 and argv[0] == "ask":
        return ask(argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
