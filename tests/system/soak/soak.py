#!/usr/bin/python3
"""The agent under network faults, run as a user runs it.

    soak.py BUILD_DIR [--minutes M] [--seed S] [--out DIR] [--keep]

Builds three network namespaces of its own (agent, server, origins) joined by
veth pairs with addresses from 10.77.0.0/16 that exist only inside them, so
that nothing it sends leaves them. The service peer (sign-in and tokens) and
the tunnel relay listen in the server namespace, the origin in the origins
namespace, and the real agent, `vpntolvek --debug` in a temporary system root,
in the agent namespace, where it signs in through its desktop socket and a
scripted browser as scripts/live_flow does (a login manager of its own on a
private system bus vouches for the desktop client's session).

Users in the server namespace (soak_roles.py load) keep streams busy through
the relay's user port, open short ones, and hold idle ones, every byte
checked against what was sent. Meanwhile a seeded schedule (the seed is
printed, every fault logged with its time) injects, on the agent's links:
  partition   every packet dropped both ways (nftables), 2 to 60 s
  reset       the tunnel's TCP connection reset (nftables reject with tcp reset)
  loss        1 to 20 % of packets dropped both ways for 30 s
  relay       the tunnel relay killed with SIGKILL and started again
  service     the service peer stopped (SIGSTOP) while a token refresh is due
  origin      the origin stops reading for a while
  agent       the agent killed with SIGKILL and started again in the same root
Runs of 3 minutes or less shorten the faults (partitions of 2 to 8 s, loss
for 10 s) so that each kind fits at least once.

Checked throughout: every stream ends complete with equal bytes at both ends,
or ended (closed or reset) with every byte received a prefix of what was
sent; no stream owes bytes with nothing moving for longer than the longest
fault plus the agent's deadlines; the agent never exits but when killed;
after each fault heals a new stream goes through within the backoff cap plus
2 s; the restarted agent reconnects without a new sign-in and sets none of
its state files aside; every stream that reached the origin ended there too;
the client log holds no token and grows by a bounded amount per fault; the
agent's open files at the end are those it had before the load.

The agent's RSS and open files are sampled at quiet points, once a minute
while no fault is on and none healed in the last 15 s (more often in a short
run). The agent is not killed in the run's last third, and its last process
first meets each kind of fault once, so that it warms up (its heap rises to
what the load and each fault need at their peak: the first third of the time
it is watched, at most ten minutes, and until the first fault of each kind
healed) and then has a tail of quiet points; its RSS growth is its end over
the highest point of its warm-up. Each process's figures are printed. A run
under 20 minutes prints that growth but does not judge it.

Prints one line per figure and ends with
  soak: S streams, C corrupted, H hung, E agent exits, reconnect p99 R s, rss growth G MB, fds growth F
Exit code 0 only when every target holds.
"""
import argparse
import collections
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PEERS = os.path.join(REPO, "tests", "peers")
PYTHON = "/usr/bin/python3"

AGENT_ADDR, SERVER_ADDR = "10.77.1.2", "10.77.1.1"
AGENT_ORIGIN_ADDR, ORIGIN_ADDR = "10.77.2.2", "10.77.2.1"
TUNNEL_PORT, SERVICE_PORT, USER_PORT, ORIGIN_PORT = 8443, 8444, 9000, 7000
HEARTBEAT_MS = 2000
# The agent's receive deadline for that heartbeat: two intervals and a third
# of at most 5 s.
RECEIVE_DEADLINE_S = 3 * HEARTBEAT_MS / 1000
# The supervisor's reconnect backoff is built in (its largest delay 60 s;
# the CLIENT_RECONNECT_* settings are read and checked, not used), so a heal
# can wait that long for the next attempt.
BACKOFF_CAP_MS, CONNECT_TIMEOUT_MS = 60000, 3000
# The agent refreshes its access token 30 s before it ends, less a jitter of
# up to 120 s; a lifetime of 150 s has a refresh fall due within 120 s.
TOKEN_LIFETIME_S = 150
REFRESH_DUE_WITHIN_S = 125
SERVICE_STOP_AFTER_ATTEMPT_S = 5
LOG_GROWTH_PER_FAULT = 256 * 1024
RSS_GROWTH_LIMIT_MB = 8
# The allocator keeps what it freed for reuse, so an agent's heap first rises
# to what the load needs at its peak and then stays level; each kind of fault
# has a peak of its own (an origin that stops reading fills every stream's
# window). Each process's warm-up is the first third of the time it was
# watched, at most ten minutes, and lasts until it has healed from the first
# fault of each kind it met; its growth is judged after that.
WARM_UP_S = 600
WARM_UP_SHARE = 1 / 3
# A shorter run shows a heap still warming up: it prints the growth but
# judges only the open files.
JUDGE_RSS_FROM_MINUTES = 2 * WARM_UP_S / 60
# Quiet points: a sample of the agent every minute while no fault is on and
# none healed in the last 15 s (shorter in a short run).
QUIET_EVERY_S, QUIET_SETTLE_S = 60, 15
# No kill of the agent in the last third of the run (20 minutes of an hour),
# so that the last process warms up and then has a tail to be measured by.
AGENT_KILL_FREE_SHARE = 1 / 3

KINDS = ["partition", "reset", "loss", "relay", "service", "origin", "agent"]


def now():
    return time.monotonic()


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.agent_bin = os.path.join(self.build, "apps", "public-client", "vpntolvek")
        self.test_ca = os.path.join(self.build, "tests", "peers", "test_ca", "test_ca")
        # Preloaded into the agent when built: the heap it holds, beside its RSS.
        self.heap_probe = os.path.join(self.build, "tests", "system", "libvt_soak_heap_probe.so")
        if not os.path.exists(self.heap_probe):
            self.heap_probe = None
        self.work = args.out or tempfile.mkdtemp(prefix="vt-soak.")
        os.makedirs(self.work, exist_ok=True)
        tag = "%d" % os.getpid()
        self.ns = {"agent": "vtsoak-a" + tag, "server": "vtsoak-s" + tag, "origins": "vtsoak-o" + tag}
        self.procs = {}
        self.agent_pid = None
        self.agent_kills = 0
        self.agent_exits = 0
        self.events = open(os.path.join(self.work, "faults.jsonl"), "w", encoding="utf-8")
        self.t0 = now()
        self.short = args.minutes <= 3
        self.rng = random.Random(args.seed)
        self.root = os.path.join(self.work, "root")
        self.client_log = os.path.join(self.root, "var", "lib", "vpntolvek", "logs", "client.log")
        self.streams_file = os.path.join(self.work, "streams.jsonl")
        self.origin_file = os.path.join(self.work, "origin.jsonl")
        self.quiet = []  # (t, pid, rss_kb, fds)
        self.heap = {}  # (t, pid) of a quiet point -> the heap probe's figures (kB)
        self.final_heap = None
        # One per agent process: pid, started, ended (None while it runs),
        # how it ended, and its CPU seconds when last read.
        self.agents = []
        run_s = args.minutes * 60
        self.quiet_every = max(5.0, min(QUIET_EVERY_S, run_s / 60))
        self.quiet_settle = max(2.0, min(QUIET_SETTLE_S, run_s / 240))
        self.last_heal = 0.0
        self.judge_rss = args.minutes >= JUDGE_RSS_FROM_MINUTES
        self.last_quiet = None
        self.reconnects = {}  # kind -> [seconds]
        self.failures = []
        self.log_growth = []

    # --- output -----------------------------------------------------------
    def say(self, text):
        print("%7.1f  %s" % (now() - self.t0, text), flush=True)

    def event(self, what, **fields):
        line = {"t": round(now() - self.t0, 3), "event": what}
        line.update(fields)
        self.events.write(json.dumps(line) + "\n")
        self.events.flush()

    def fail(self, text):
        self.failures.append(text)
        self.say("FAILED: " + text)

    # --- processes --------------------------------------------------------
    def run(self, argv, check=True):
        # A machine under load can keep a netlink call waiting for a while;
        # one that never returns ends the soak as a failure of the rig.
        try:
            result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            raise RuntimeError("%s did not return within 120 s" % " ".join(argv))
        if check and result.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv), result.stderr.strip()))
        return result.stdout

    def in_ns(self, name, argv):
        # Only the network namespace: `ip netns exec` also remounts /sys in a
        # mount namespace of its own, and on a busy machine that can wait
        # behind other mounts for minutes.
        return ["nsenter", "--net=/run/netns/" + self.ns[name], "--"] + argv

    def start(self, key, ns, argv, env=None):
        out = open(os.path.join(self.work, key + ".out"), "ab")
        err = open(os.path.join(self.work, key + ".err"), "ab")
        proc = subprocess.Popen(self.in_ns(ns, argv), stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        self.procs[key] = proc
        return proc

    def first_line(self, key, limit=15):
        path = os.path.join(self.work, key + ".out")
        end = now() + limit
        while now() < end:
            try:
                with open(path, encoding="utf-8") as f:
                    line = f.readline()
                if line.endswith("\n"):
                    return json.loads(line)
            except (OSError, ValueError):
                pass
            if self.procs[key].poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s did not start: %s" % (key, self.tail(key + ".err")))

    def tail(self, name, lines=5):
        try:
            with open(os.path.join(self.work, name), encoding="utf-8", errors="replace") as f:
                return " | ".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def stop(self, key, sig=signal.SIGTERM):
        proc = self.procs.pop(key, None)
        if proc is None or proc.poll() is not None:
            return
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)

    # --- network ----------------------------------------------------------
    def build_network(self):
        a, s, o = self.ns["agent"], self.ns["server"], self.ns["origins"]
        for n in (a, s, o):
            self.run(["ip", "netns", "add", n])
            self.run(["ip", "-n", n, "link", "set", "lo", "up"])
        # The veth pairs are made inside the agent namespace, so that no
        # interface of this machine's own namespace ever carries an address.
        self.run(["ip", "-n", a, "link", "add", "to-server", "type", "veth", "peer", "name", "to-agent",
                  "netns", s])
        self.run(["ip", "-n", a, "link", "add", "to-origins", "type", "veth", "peer", "name", "to-agent",
                  "netns", o])
        for ns, dev, addr in ((a, "to-server", AGENT_ADDR), (s, "to-agent", SERVER_ADDR),
                              (a, "to-origins", AGENT_ORIGIN_ADDR), (o, "to-agent", ORIGIN_ADDR)):
            self.run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev])
            self.run(["ip", "-n", ns, "link", "set", dev, "up"])
        self.nft("add table inet soak")
        self.nft("add chain inet soak in { type filter hook input priority 0 ; }")
        self.nft("add chain inet soak out { type filter hook output priority 0 ; }")

    def nft(self, rule):
        self.run(self.in_ns("agent", ["nft", rule]))

    def heal_network(self):
        self.nft("flush chain inet soak in")
        self.nft("flush chain inet soak out")

    def remove_network(self):
        for n in self.ns.values():
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)

    # --- the peers and the agent -----------------------------------------
    def start_peers(self):
        issued = self.run([self.test_ca, os.path.join(self.work, "ca"), "server", "ip:" + SERVER_ADDR]).split()
        self.ca_file, self.cert, self.key = issued
        self.token = "access-" + uuid.uuid4().hex
        self.token_file = os.path.join(self.work, "access-token")
        with open(self.token_file, "w", encoding="utf-8") as f:
            f.write(self.token)
        service = {"bind": SERVER_ADDR, "port": SERVICE_PORT, "log": os.path.join(self.work, "service.jsonl"),
                   "tls": {"cert": self.cert, "key": self.key}, "access_token_file": self.token_file,
                   "expires_in": TOKEN_LIFETIME_S}
        with open(os.path.join(self.work, "service.json"), "w", encoding="utf-8") as f:
            json.dump(service, f)
        self.start("service", "server", [PYTHON, os.path.join(PEERS, "service_peer.py"),
                                         os.path.join(self.work, "service.json")])
        self.first_line("service")
        self.start("origin", "origins", [PYTHON, os.path.join(HERE, "soak_roles.py"), "origin",
                                         "--bind", ORIGIN_ADDR, "--port", str(ORIGIN_PORT),
                                         "--out", self.origin_file])
        self.first_line("origin")
        self.start_relay()

    def start_relay(self):
        # A relay started again appends to the same files.
        for name in ("relay.out",):
            open(os.path.join(self.work, name), "w").close()
        self.start("relay", "server", [
            PYTHON, os.path.join(PEERS, "tunnel_relay.py"), "--token-file", self.token_file, "--cert", self.cert,
            "--key", self.key, "--bind", SERVER_ADDR, "--port", str(TUNNEL_PORT), "--user-port", str(USER_PORT),
            "--origin-host", ORIGIN_ADDR, "--origin-port", str(ORIGIN_PORT), "--origin-scheme", "tcp",
            "--ping-ms", str(HEARTBEAT_MS), "--log", os.path.join(self.work, "relay.jsonl")])
        self.first_line("relay")

    def agent_env(self):
        env = dict(os.environ)
        env.update({
            "SSL_CERT_FILE": self.ca_file,
            "VPNTOLVEK_SYSTEM_ROOT": self.root,
            "CLIENT_STANDARD_AUTHORIZE_URL": "https://%s:%d/authorize" % (SERVER_ADDR, SERVICE_PORT),
            "CLIENT_STANDARD_TOKEN_URL": "https://%s:%d/oauth/token" % (SERVER_ADDR, SERVICE_PORT),
            "CLIENT_TUNNEL_URL": "wss://%s:%d/tunnel" % (SERVER_ADDR, TUNNEL_PORT),
            "CLIENT_ACTIVATION_URL": "http://127.0.0.1:1/",
            "CLIENT_UPDATE_ENABLED": "false",
            "CLIENT_WS_CONNECT_TIMEOUT_MS": str(CONNECT_TIMEOUT_MS),
            "CLIENT_WS_HANDSHAKE_TIMEOUT_MS": str(CONNECT_TIMEOUT_MS),
            # Room for the idle, busy and short streams together.
            "CLIENT_MAX_TUNNEL_STREAMS": "400",
        })
        return env

    def start_login_manager(self):
        """A login manager of the soak's own on a private system bus: the
        agent asks it whether the desktop client is in a local user session
        of its uid, and it says yes for a process started in session "c0"."""
        address = os.path.join(self.work, "system_bus")
        self.procs["bus"] = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address", "--address=unix:path=" + address],
            stdout=open(os.path.join(self.work, "bus.out"), "w"), stderr=open(os.path.join(self.work, "bus.err"), "w"),
            stdin=subprocess.DEVNULL, start_new_session=True)
        end = now() + 10
        while now() < end and not self.tail("bus.out"):
            time.sleep(0.05)
        self.bus_address = self.tail("bus.out").strip()
        if not self.bus_address:
            raise RuntimeError("the private system bus did not start: " + self.tail("bus.err"))
        sessions = os.path.join(self.work, "login1.sessions")
        with open(sessions, "w", encoding="utf-8") as f:
            f.write("c0 0 local user\n")
        self.procs["login1"] = subprocess.Popen(
            [os.path.join(self.build, "tests", "peers", "fake_login1", "fake_login1"), sessions],
            stdout=open(os.path.join(self.work, "login1.out"), "w"),
            stderr=open(os.path.join(self.work, "login1.err"), "w"), stdin=subprocess.DEVNULL,
            env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address), start_new_session=True)
        end = now() + 10
        while now() < end and not self.tail("login1.out"):
            time.sleep(0.05)
        if not self.tail("login1.out"):
            raise RuntimeError("the login manager did not start: " + self.tail("login1.err"))

    def start_agent(self):
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "var", "lib"), exist_ok=True)
        env = self.agent_env()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus_address
        if self.heap_probe:
            env["LD_PRELOAD"] = self.heap_probe
            env["VT_SOAK_HEAP_FILE"] = self.heap_file(len(self.agents))
        proc = self.start("agent", "agent", [self.agent_bin, "--debug"], env=env)
        self.agent_pid = proc.pid
        self.agents.append({"pid": proc.pid, "started": now() - self.t0, "ended": None, "how": None, "cpu": 0.0,
                            "met": {}})
        self.event("agent_started", pid=proc.pid)

    def agent_ended(self, how):
        """Notes the end of the running agent, its CPU read while it still
        could be (or at its last sample, when it exited on its own)."""
        record = self.agents[-1]
        cpu = self.agent_cpu_seconds()
        if cpu is not None:
            record["cpu"] = cpu
        record["ended"] = now() - self.t0
        record["how"] = how

    def agent_alive(self):
        proc = self.procs.get("agent")
        return proc is not None and proc.poll() is None

    def relay_events(self, kind):
        found = []
        try:
            with open(os.path.join(self.work, "relay.jsonl"), encoding="utf-8") as f:
                for line in f:
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if e.get("event") == kind:
                        found.append(e)
        except OSError:
            pass
        return found

    def wait(self, what, limit, condition):
        end = now() + limit
        while now() < end:
            if condition():
                return True
            if not self.agent_alive():
                raise RuntimeError("the agent ended: " + self.tail("agent.err"))
            time.sleep(0.1)
        raise RuntimeError("no %s within %d s" % (what, limit))

    def sign_in(self):
        socket = os.path.join(self.root, "run", "vpntolvek", "VpnTolvek.Desktop.v1")
        self.wait("desktop socket", 20, lambda: os.path.exists(socket) and os.path.exists(self.client_log))
        request = json.dumps({"type": "command", "payload": {"type": "begin_standard_login",
                                                             "payload": {"request_id": str(uuid.uuid4())}}})
        out = os.path.join(self.work, "desktop.jsonl")
        self.procs["desktop"] = subprocess.Popen(
            [PYTHON, os.path.join(PEERS, "desktop_client.py"), "connect", socket, "--own-session",
             "--read-timeout", "60", "--command", request],
            stdout=open(out, "w"), stderr=open(os.path.join(self.work, "desktop.err"), "w"),
            stdin=subprocess.DEVNULL, start_new_session=True, env=dict(os.environ, VT_FAKE_LOGIN_SESSION="c0"))

        def login_url():
            try:
                for line in open(out, encoding="utf-8"):
                    frame = json.loads(line).get("frame") or {}
                    payload = (frame.get("payload") or {}).get("payload") or {}
                    if payload.get("authorization_url"):
                        return payload["authorization_url"]
            except (OSError, ValueError):
                pass
            return None

        self.wait("authorization URL", 20, lambda: login_url() is not None)
        browser = subprocess.run(self.in_ns("agent", [PYTHON, os.path.join(PEERS, "browser.py"), "follow",
                                                      login_url(), "5"]),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60,
                                 env=dict(os.environ, SSL_CERT_FILE=self.ca_file))
        if browser.returncode != 0:
            raise RuntimeError("the browser did not finish: " + browser.stderr.strip())
        self.wait("authorized state", 30, lambda: '"type":"authorized"' in open(out, encoding="utf-8").read())
        self.stop("desktop")
        self.wait("tunnel session", 30, lambda: self.relay_events("welcome"))
        self.wait("route", 30, lambda: self.relay_events("route_ready"))
        self.say("signed in; tunnel welcomed, route ready")

    # --- measurements ------------------------------------------------------
    def sample(self):
        status = self.agent_status()
        try:
            fds = len(os.listdir("/proc/%d/fd" % self.agent_pid))
        except OSError:
            return None
        if "VmRSS" not in status:
            return None
        return status["VmRSS"], fds

    def heap_file(self, index):
        return os.path.join(self.work, "heap-%d.txt" % index)

    def heap_figures(self):
        """The heap probe's last figures for the running agent (kB), or None."""
        if not self.heap_probe or not self.agents:
            return None
        try:
            with open(self.heap_file(len(self.agents) - 1), encoding="utf-8") as f:
                return {k: int(v) for k, v in (item.split("=") for item in f.read().split())}
        except (OSError, ValueError):
            return None

    def agent_status(self):
        """The agent's /proc status lines that have a number (kB for sizes)."""
        found = {}
        try:
            with open("/proc/%d/status" % self.agent_pid, encoding="utf-8") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if value.split() and value.split()[0].isdigit():
                        found[key] = int(value.split()[0])
        except OSError:
            pass
        return found

    def agent_cpu_seconds(self):
        try:
            with open("/proc/%d/stat" % self.agent_pid, encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None

    def quiet_point(self):
        """Samples the agent when no fault is on, none healed in the last
        moments and the last sample is a while ago."""
        t = now()
        if t - self.last_heal < self.quiet_settle:
            return
        if self.last_quiet is not None and t - self.last_quiet < self.quiet_every:
            return
        s = self.sample()
        if not s:
            return
        self.last_quiet = t
        self.quiet.append((t - self.t0, self.agent_pid, s[0], s[1]))
        heap = self.heap_figures()
        if heap:
            self.heap[(t - self.t0, self.agent_pid)] = heap
        cpu = self.agent_cpu_seconds()
        if cpu is not None:
            self.agents[-1]["cpu"] = cpu
        status = self.agent_status()
        self.event("quiet", pid=self.agent_pid, rss_kb=s[0], fds=s[1], anon_kb=status.get("RssAnon"),
                   threads=status.get("Threads"), heap=heap)

    def log_size(self):
        try:
            return os.path.getsize(self.client_log)
        except OSError:
            return 0

    def streams(self):
        out = []
        try:
            with open(self.streams_file, encoding="utf-8") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def origin_records(self):
        """The ids the origin saw begin, and how each that ended there ended."""
        begun, ends = set(), {}
        try:
            with open(self.origin_file, encoding="utf-8") as f:
                for line in f:
                    try:
                        r = json.loads(line)
                    except ValueError:
                        continue
                    if r.get("event") == "begin":
                        begun.add(r["id"])
                    elif r.get("event") == "end":
                        ends[r["id"]] = r.get("how", "")
        except OSError:
            pass
        return begun, ends

    def state_set_aside(self):
        """What the agent set aside of its state files or could not read:
        quarantined files in its state folder and the log lines that report
        them or a credential it found invalid."""
        found = []
        state = os.path.join(self.root, "var", "lib", "vpntolvek", "state")
        try:
            found += [name for name in os.listdir(state) if "quarantined" in name]
        except OSError:
            pass
        try:
            with open(self.client_log, encoding="utf-8", errors="replace") as f:
                found += [line.strip() for line in f
                          if any(mark in line for mark in ("_quarantined", "startup_credential_invalid",
                                                           "startup_store_unavailable"))]
        except OSError:
            pass
        return found

    def first_stream_through(self, since_wall):
        """Seconds from since_wall to the first byte of a stream opened after it."""
        best = None
        for s in self.streams():
            if s["opened"] >= since_wall and s["first_byte"] is not None and s["outcome"] in ("complete", "ended"):
                if best is None or s["first_byte"] < best:
                    best = s["first_byte"]
        return None if best is None else best - since_wall

    # --- faults -------------------------------------------------------------
    def schedule(self):
        chosen = self.args.kinds.split(",") if self.args.kinds else KINDS
        kinds = list(chosen)
        self.rng.shuffle(kinds)
        while len(kinds) < self.args.faults:
            kinds.append(self.rng.choice(chosen))
        return kinds

    def inject(self, kind):
        short = self.short
        if kind == "partition":
            seconds = self.rng.uniform(2, 8 if short else 60)
            self.event("fault", kind=kind, seconds=round(seconds, 1))
            self.nft("add rule inet soak in iifname to-server drop")
            self.nft("add rule inet soak out oifname to-server drop")
            time.sleep(seconds)
            self.heal_network()
        elif kind == "reset":
            self.event("fault", kind=kind)
            self.nft("add rule inet soak out oifname to-server tcp dport %d reject with tcp reset" % TUNNEL_PORT)
            self.nft("add rule inet soak in iifname to-server tcp sport %d reject with tcp reset" % TUNNEL_PORT)
            time.sleep(0.5)
            self.heal_network()
        elif kind == "loss":
            percent = self.rng.randint(1, 20)
            seconds = 10 if short else 30
            self.event("fault", kind=kind, percent=percent, seconds=seconds)
            self.nft("add rule inet soak in iifname to-server numgen random mod 100 < %d drop" % percent)
            self.nft("add rule inet soak out oifname to-server numgen random mod 100 < %d drop" % percent)
            time.sleep(seconds)
            self.heal_network()
        elif kind == "relay":
            self.event("fault", kind=kind)
            self.stop("relay", signal.SIGKILL)
            time.sleep(1)
            self.start_relay()
        elif kind == "service":
            # Stopped, the peer's kernel still accepts connections and then
            # nothing answers: a hung server. It stays stopped until the
            # agent has tried to reach it (a refresh fell due) and a while
            # after, as long as a refresh can take to fall due.
            refreshes = self.token_requests()
            self.event("fault", kind=kind)
            self.nft("add rule inet soak out oifname to-server tcp dport %d tcp flags syn counter" % SERVICE_PORT)
            os.killpg(self.procs["service"].pid, signal.SIGSTOP)
            end = now() + REFRESH_DUE_WITHIN_S
            while self.service_attempts() == 0 and now() < end:
                time.sleep(0.5)
            attempted = self.service_attempts() > 0
            time.sleep(SERVICE_STOP_AFTER_ATTEMPT_S)
            os.killpg(self.procs["service"].pid, signal.SIGCONT)
            self.heal_network()
            if not attempted:
                self.fail("the agent never tried the service in %d s while it was down" % REFRESH_DUE_WITHIN_S)
            end = now() + 40
            while self.token_requests() <= refreshes and now() < end:
                time.sleep(0.2)
            if self.token_requests() <= refreshes:
                self.fail("no token refresh reached the service within 40 s of its return")
        elif kind == "origin":
            seconds = 8 if short else 30
            self.event("fault", kind=kind, seconds=seconds)
            os.killpg(self.procs["origin"].pid, signal.SIGUSR1)
            time.sleep(seconds)
            os.killpg(self.procs["origin"].pid, signal.SIGUSR2)
        elif kind == "agent":
            self.event("fault", kind=kind)
            self.agent_kills += 1
            self.agent_ended("killed")
            self.stop("agent", signal.SIGKILL)
            welcomes = len(self.relay_events("welcome"))
            self.start_agent()
            self.wait("a welcome of the restarted agent, without a new sign-in", 30,
                      lambda: len(self.relay_events("welcome")) > welcomes)
            # It read every state file the kill left as it was, and set none aside.
            set_aside = self.state_set_aside()
            if set_aside:
                self.fail("after a kill -9 the agent set state aside: %s" % "; ".join(set_aside[:5]))
        self.event("healed", kind=kind)

    def service_attempts(self):
        """Connections the agent opened to the service since the rule was added."""
        listing = self.run(self.in_ns("agent", ["nft", "list", "chain", "inet", "soak", "out"]))
        for line in listing.splitlines():
            if "dport %d" % SERVICE_PORT in line and "packets" in line:
                return int(line.split("packets")[1].split()[0])
        return 0

    def token_requests(self):
        n = 0
        try:
            with open(os.path.join(self.work, "service.jsonl"), encoding="utf-8") as f:
                for line in f:
                    if '"/oauth/token"' in line and '"request"' in line:
                        n += 1
        except OSError:
            pass
        return n

    def after_heal(self, kind, healed_at):
        limit = BACKOFF_CAP_MS / 1000 + 2
        # A stream that waits at the relay for its route still counts as
        # soon as its first byte comes back; give it the relay's own wait.
        end = healed_at + limit + 30
        through = None
        while now() < end:
            through = self.first_stream_through(healed_at)
            if through is not None:
                break
            self.check_agent()
            time.sleep(0.2)
        if through is None:
            self.fail("after the %s fault no stream went through within %d s" % (kind, end - healed_at))
            return
        self.reconnects.setdefault(kind, []).append(through)
        self.say("%-9s healed; a new stream went through %.2f s later" % (kind, through))

    def check_agent(self):
        if self.agent_alive():
            return
        code = self.procs["agent"].poll()
        self.agent_exits += 1
        self.agent_ended("exited (%s)" % code)
        self.fail("the agent exited (%s): %s" % (code, self.tail("agent.err")))
        self.start_agent()

    # --- the run ------------------------------------------------------------
    def main(self):
        self.say("seed %d, %g minutes, work %s" % (self.args.seed, self.args.minutes, self.work))
        self.build_network()
        self.start_peers()
        self.start_login_manager()
        self.start_agent()
        self.sign_in()
        time.sleep(1)
        baseline = self.sample()
        self.event("baseline", rss_kb=baseline[0], fds=baseline[1])
        self.say("agent pid %d: rss %d kB, %d fds before the load" % (self.agent_pid, baseline[0], baseline[1]))
        cpu_start = self.agent_cpu_seconds() or 0.0

        longest = 8 if self.short else 60
        hang_after = longest + RECEIVE_DEADLINE_S + BACKOFF_CAP_MS / 1000 + CONNECT_TIMEOUT_MS / 1000 + 30
        load = [PYTHON, os.path.join(HERE, "soak_roles.py"), "load", "--port", str(USER_PORT),
                "--out", self.streams_file, "--seed", str(self.args.seed), "--hang-after", str(int(hang_after)),
                "--drain", str(int(hang_after + 10))]
        if self.short:
            load += ["--max-size", str(8 << 20), "--idle-every", "20"]
        self.start("load", "server", load)
        run_end = self.t0 + self.args.minutes * 60
        kinds = self.schedule()
        kill_free_from = run_end - self.args.minutes * 60 * AGENT_KILL_FREE_SHARE
        # Faults take about as long as the quiet between them.
        gap = max(2.0, (run_end - now()) / len(kinds) / (3 if self.short else 2))
        self.say("faults in this order: " + " ".join(kinds))
        chosen = set(kinds)
        injected = set()
        pending = collections.deque(kinds)
        topped_up = not self.judge_rss
        while pending:
            kind = pending.popleft()
            self.sleep_checking(self.rng.uniform(gap * 0.5, gap * 1.5))
            # Every kind comes at least once, even past the run's time (a
            # stopped service waits for a refresh to fall due).
            if now() >= run_end and injected >= chosen:
                self.say("the run's time is up before the %s fault" % kind)
                break
            if kind == "agent" and "agent" in injected and now() >= kill_free_from:
                others = sorted(chosen - {"agent"})
                if not others:
                    continue
                instead = self.rng.choice(others)
                self.say("no agent kill in the run's last %d s: a %s fault instead"
                         % (run_end - kill_free_from, instead))
                kind = instead
            injected.add(kind)
            size = self.log_size()
            self.inject(kind)
            healed = now()
            self.after_heal(kind, healed)
            self.last_heal = now()
            if kind != "agent":
                self.agents[-1]["met"].setdefault(kind, now() - self.t0)
            self.log_growth.append((kind, self.log_size() - size if self.log_size() >= size else 0))
            if not topped_up and (now() >= kill_free_from or not pending):
                # The agent is killed no more: its last process meets every
                # kind of fault once before its tail is measured, since each
                # has a peak of buffered bytes of its own.
                topped_up = True
                unmet = sorted(chosen - {"agent"} - set(self.agents[-1]["met"]))
                self.rng.shuffle(unmet)
                if unmet:
                    self.say("the last agent process meets these faults first: " + " ".join(unmet))
                    pending.extendleft(reversed(unmet))
        if now() < run_end:
            self.sleep_checking(run_end - now())

        self.say("stopping the load; streams get %d s to end" % int(hang_after + 10))
        cpu = self.agent_cpu_seconds()
        if cpu is not None:
            self.agents[-1]["cpu"] = cpu
        # CPU of every process: the first counted from the baseline on.
        cpu_seconds = sum(a["cpu"] for a in self.agents) - cpu_start
        self.procs["load"].send_signal(signal.SIGTERM)
        try:
            self.procs["load"].wait(hang_after + 40)
        except subprocess.TimeoutExpired:
            self.fail("the users did not end within their drain time")
            self.stop("load", signal.SIGKILL)
        self.check_agent()
        end = now() + 20
        final = self.sample()
        while now() < end and final and final[1] > baseline[1]:
            time.sleep(0.5)
            final = self.sample()
        self.agents[-1]["ended"] = now() - self.t0
        self.final_heap = self.heap_figures()
        return self.report(baseline, final, cpu_seconds)

    def sleep_checking(self, seconds):
        end = now() + seconds
        while now() < end:
            self.check_agent()
            self.quiet_point()
            time.sleep(min(0.5, max(0.0, end - now())))

    def report(self, baseline, final, cpu_seconds):
        streams = self.streams()
        by = {}
        for s in streams:
            by[s["outcome"]] = by.get(s["outcome"], 0) + 1
        moved = sum(s["moved"] + (s["size"] if s["kind"] != "source" else 0) for s in streams
                    if s["outcome"] == "complete")
        corrupted = by.get("corrupted", 0)
        hung = by.get("hung", 0)
        print("streams completed: %d" % by.get("complete", 0))
        print("streams ended by a fault: %d (refused while the tunnel was down: %d)"
              % (by.get("ended", 0), by.get("refused", 0)))
        print("streams corrupted: %d" % corrupted)
        print("streams hung: %d" % hung)
        for s in streams:
            if s["outcome"] in ("corrupted", "hung"):
                print("  stream %d (%s, %d bytes): %s: %s" % (s["id"], s["kind"], s["size"], s["outcome"], s["detail"]))
        # The other end: each stream that reached the origin ended there too.
        begun, ends = self.origin_records()
        hows = collections.Counter(ends.values())
        print("streams that reached the origin: %d, ended there: %d (%s)"
              % (len(begun), len(ends), ", ".join("%s %d" % kv for kv in sorted(hows.items()))))
        still_open = sorted(begun - set(ends))
        if still_open:
            self.fail("%d streams never ended at the origin (ids %s)"
                      % (len(still_open), " ".join(str(i) for i in still_open[:20])))
        strangers = sorted(begun - {s["id"] for s in streams})
        if strangers:
            self.fail("%d streams reached the origin that no user recorded (ids %s)"
                      % (len(strangers), " ".join(str(i) for i in strangers[:20])))
        all_reconnects = []
        for kind in KINDS:
            values = sorted(self.reconnects.get(kind, []))
            all_reconnects += values
            if values:
                print("reconnect after %s: p50 %.2f s, p99 %.2f s, max %.2f s (%d)"
                      % (kind, percentile(values, 50), percentile(values, 99), values[-1], len(values)))
        p99 = percentile(sorted(all_reconnects), 99) if all_reconnects else float("nan")
        print("agent at start: rss %.1f MB, %d fds" % (baseline[0] / 1024, baseline[1]))
        for t, pid, rss, fds in self.quiet:
            heap = self.heap.get((t, pid))
            held = ("; heap in use %.1f MB, %.1f MB free kept by the allocator"
                    % (heap["in_use_kb"] / 1024, heap["kept_kb"] / 1024)) if heap else ""
            print("agent at %6.1f s (pid %d): rss %.1f MB, %d fds%s" % (t, pid, rss / 1024, fds, held))
        if final:
            print("agent at end: rss %.1f MB, %d fds" % (final[0] / 1024, final[1]))
        # Each process on its own: a kill -9 starts the heap afresh. Growth
        # is that of the last one, its end (the load drained) over the
        # highest point of its warm-up; its slope is that of the quiet
        # points after the warm-up.
        rss_growth = float("nan")
        judge_rss = self.judge_rss
        for record in self.agents:
            figures = process_figures(record, self.quiet)
            is_last = record is self.agents[-1]
            print(describe_process(record, figures, final if is_last else None))
            if not is_last:
                continue
            if not judge_rss:
                print("rss growth not judged: a run of %g minutes ends while the heap is still warming up"
                      " (judged from %g minutes)" % (self.args.minutes, JUDGE_RSS_FROM_MINUTES))
            elif figures["plateau"] is None:
                self.fail("the last agent process had no quiet point in its warm-up")
            elif not figures["tail"]:
                self.fail("the last agent process had no quiet point after its warm-up")
            if final and figures["plateau"] is not None:
                rss_growth = max(0.0, (final[0] - figures["plateau"]) / 1024)
            if figures["slope"] is not None:
                print("agent rss slope after warm-up: %.1f MB per hour" % figures["slope"])
            # What the RSS alone cannot tell: a heap that grew, or memory
            # the allocator kept after a peak.
            warm_heap = [self.heap[(q[0], q[1])]["in_use_kb"] for q in figures["points"]
                         if q[0] <= figures["warm_until"] and (q[0], q[1]) in self.heap]
            if self.final_heap and warm_heap:
                print("agent heap in use: %.1f MB at the end, %+.1f MB over its warm-up's highest; "
                      "%.1f MB free kept by the allocator"
                      % (self.final_heap["in_use_kb"] / 1024, (self.final_heap["in_use_kb"] - max(warm_heap)) / 1024,
                         self.final_heap["kept_kb"] / 1024))
        fds_growth = final[1] - baseline[1] if final else 0
        gib = moved / (1 << 30)
        if gib > 0:
            print("agent cpu per GiB relayed: %.2f s (%.2f GiB)" % (cpu_seconds / gib, gib))
        worst_log = max((g for _, g in self.log_growth), default=0)
        print("client log growth per fault: max %d bytes" % worst_log)
        if self.token in open(self.client_log, encoding="utf-8", errors="replace").read():
            self.fail("the access token is in the client log")
        if worst_log > LOG_GROWTH_PER_FAULT:
            self.fail("the client log grew by %d bytes in one fault" % worst_log)
        if self.relay_events("rejected"):
            self.fail("the relay rejected a token the service issued")
        limit = BACKOFF_CAP_MS / 1000 + 2
        if corrupted:
            self.fail("%d corrupted streams" % corrupted)
        if hung:
            self.fail("%d hung streams" % hung)
        if all_reconnects and p99 > limit:
            self.fail("reconnect p99 %.2f s over the backoff cap plus 2 s (%.1f s)" % (p99, limit))
        if judge_rss and rss_growth > RSS_GROWTH_LIMIT_MB:
            self.fail("rss grew by %.1f MB" % rss_growth)
        if fds_growth != 0:
            self.fail("%d more open files than before the load" % fds_growth)
        missing = [k for k in (self.args.kinds.split(",") if self.args.kinds else KINDS) if k not in self.reconnects]
        if missing:
            self.fail("fault kinds never healed: " + " ".join(missing))
        if self.failures:
            print("failures:")
            for f in self.failures:
                print("  " + f)
        print("soak: %d streams, %d corrupted, %d hung, %d agent exits, reconnect p99 %.2f s, rss growth %.1f MB, "
              "fds growth %d" % (len(streams), corrupted, hung, self.agent_exits, p99, rss_growth, fds_growth))
        return not self.failures

    def cleanup(self):
        for key in list(self.procs):
            proc = self.procs.get(key)
            if proc is not None and proc.poll() is None and key == "service":
                try:
                    os.killpg(proc.pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            self.stop(key, signal.SIGKILL if key == "agent" else signal.SIGTERM)
        self.remove_network()
        self.events.close()


def percentile(values, p):
    if not values:
        return float("nan")
    k = max(0, min(len(values) - 1, int(round(p / 100 * (len(values) - 1) + 0.4999))))
    return values[k]


def process_figures(record, quiet):
    """The warm-up of one agent process and what its quiet points show
    after it: the highest RSS of the warm-up (kB), the points after it and
    their slope. The warm-up lasts the process's first third (at most ten
    minutes) and until it has healed from the first fault of each kind it
    met."""
    started, ended = record["started"], record["ended"]
    warm_until = started + min(WARM_UP_S, (ended - started) * WARM_UP_SHARE)
    warm_until = max([warm_until] + list(record["met"].values()))
    mine = [q for q in quiet if q[1] == record["pid"]]
    warm = [q for q in mine if q[0] <= warm_until]
    tail = [q for q in mine if q[0] > warm_until]
    return {"warm_until": warm_until, "points": mine, "tail": tail,
            "plateau": max(q[2] for q in warm) if warm else None, "slope": rss_slope(tail)}


def describe_process(record, figures, final):
    mine, tail = figures["points"], figures["tail"]
    text = "agent pid %d, %.0f s to %.0f s (%s): warm-up to %.0f s" % (
        record["pid"], record["started"], record["ended"], record["how"] or "ran to the end",
        figures["warm_until"])
    if figures["plateau"] is not None:
        text += ", plateau %.1f MB" % (figures["plateau"] / 1024)
    if tail:
        text += "; after it %d points, rss %.1f to %.1f MB" % (
            len(tail), min(q[2] for q in tail) / 1024, max(q[2] for q in tail) / 1024)
    if figures["slope"] is not None:
        text += ", slope %+.1f MB per hour" % figures["slope"]
    if final:
        text += "; end %.1f MB" % (final[0] / 1024)
        if figures["plateau"] is not None:
            text += " (%+.1f MB over the plateau)" % ((final[0] - figures["plateau"]) / 1024)
    if mine:
        text += "; fds %d to %d" % (min(q[3] for q in mine), max(q[3] for q in mine))
    return text


def rss_slope(points):
    """Least-squares MB per hour of (t, pid, rss_kb, fds) points."""
    if len(points) < 3:
        return None
    ts = [p[0] / 3600 for p in points]
    ys = [p[2] / 1024 for p in points]
    mt, my = statistics.fmean(ts), statistics.fmean(ys)
    den = sum((t - mt) ** 2 for t in ts)
    return None if den == 0 else sum((t - mt) * (y - my) for t, y in zip(ts, ys)) / den


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--faults", type=int, default=0,
                        help="faults in the run (default: one every two minutes, at least one of each kind)")
    parser.add_argument("--kinds", help="only these kinds of fault, comma-separated (to look into one)")
    parser.add_argument("--out", help="work folder (default: a new one in /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args(argv)
    if os.getuid() != 0:
        print("soak needs root: it makes network namespaces")
        return 2
    for tool in ("ip", "nft", "nsenter", "dbus-daemon"):
        if shutil.which(tool) is None:
            print("soak: %s is missing (scripts/setup installs it)" % tool)
            return 2
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    if args.faults <= 0:
        args.faults = max(len(KINDS), int(args.minutes / 2))
    # A soak ended from outside still takes its namespaces and peers down;
    # a second signal must not cut that short.
    def ended_from_outside(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.exit(143)

    signal.signal(signal.SIGTERM, ended_from_outside)
    signal.signal(signal.SIGINT, ended_from_outside)
    soak = Soak(args)
    ok = False
    try:
        ok = soak.main()
    except RuntimeError as e:
        soak.fail(str(e))
        print("soak: aborted: %s" % e)
    finally:
        soak.cleanup()
        if ok and not args.keep and not args.out:
            shutil.rmtree(soak.work, ignore_errors=True)
        elif not ok:
            print("soak: work folder kept: %s" % soak.work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
