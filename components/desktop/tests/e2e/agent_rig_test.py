#!/usr/bin/python3
"""agent_rig.py with both agents: real processes, the rig's own control
socket, desktop_client.py (an audit session of its own, in the rig's login
session) as the app's pipe client. Run by CTest: agent_rig_test.py PEERS_DIR BINARY_DIR."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = BIN = None
UNSET = "4294967295"


def read_text(path):
    with open(path) as f:
        return f.read()


class RigRun:
    def __init__(self, agent, *extra):
        self.dir = tempfile.TemporaryDirectory(prefix="vt-agent-rig-")
        self.root = self.dir.name
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "agent_rig.py"), "run", self.root, "--agent", agent,
             "--peers", PEERS, "--bin", BIN, *extra], stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.proc.stdout.readline() or "null")

    def ask(self, *words):
        out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "agent_rig.py"), "ask", self.root, *words],
                             capture_output=True, text=True, timeout=120)
        return json.loads(out.stdout)

    def client(self, *options):
        return subprocess.run(
            ["/usr/bin/python3", os.path.join(PEERS, "desktop_client.py"), "connect", self.ready["socket"],
             "--own-session", "--read-timeout", "3", *options],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, VT_FAKE_LOGIN_SESSION=self.ready["login_session"])).stdout.splitlines()

    def close(self):
        if self.proc.poll() is None:
            self.ask("quit")
        code = self.proc.wait(60)
        self.proc.stdout.close()
        self.dir.cleanup()
        return code


HELLO = '{"frame":{"type":"server_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}}}'


class AgentRigTest(unittest.TestCase):
    def test_real_agent_crash_restart_and_stop(self):
        rig = RigRun("real")
        try:
            self.assertTrue(rig.ready and rig.ready["ready"])
            self.assertEqual(rig.ready["socket"], os.path.join(rig.root, "run/vpntolvek/VpnTolvek.Desktop.v1"))
            pid = rig.ready["agent_pid"]
            units = os.path.join(rig.root, "systemd1.script")
            self.assertEqual(read_text(units), "active %d\n" % pid)
            self.assertEqual(read_text("/proc/%d/sessionid" % pid), UNSET, "the agent is outside any session")

            lines = rig.client()
            self.assertEqual(lines[0], HELLO)
            self.assertIn('"host":"ctr-1042.dralvex.tolvek.app"', lines[1])
            self.assertEqual(rig.ask("scene", "restricted"), {"scene": "applied restricted"})
            self.assertIn('"state":{"type":"restricted"', "\n".join(rig.client()))

            self.assertEqual(rig.ask("kill-agent"), {"killed": pid})
            self.assertEqual(read_text(units), "inactive 0\n")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                with self.assertRaises(ConnectionRefusedError, msg="nobody serves the socket"):
                    s.connect(rig.ready["socket"])
            restarted = rig.ask("start-agent")["agent_pid"]
            self.assertNotEqual(restarted, pid)
            self.assertEqual(read_text(units), "active %d\n" % restarted)
            self.assertEqual(rig.client()[0], HELLO, "the stale socket was replaced")
            self.assertEqual(rig.ask("stop-agent"), {"exit": 0})
            self.assertEqual(rig.ask("status")["agent_pid"], None)
        finally:
            self.assertEqual(rig.close(), 0)

    def test_fake_agent_names_the_version_asked_for(self):
        rig = RigRun("fake", "--fake-version", "0.2.0")
        try:
            self.assertTrue(rig.ready and rig.ready["ready"])
            pid = rig.ready["agent_pid"]
            self.assertEqual(read_text("/proc/%d/sessionid" % pid), UNSET)
            self.assertEqual(rig.client()[0], HELLO.replace("0.1.101", "0.2.0"))
            self.assertEqual(rig.ask("scene", "restricted"), {"error": "scenes need the real agent running"})
        finally:
            self.assertEqual(rig.close(), 0)

    def test_quit_ends_every_child(self):
        rig = RigRun("real")
        pid = rig.ready["agent_pid"]
        self.assertEqual(rig.close(), 0)
        self.assertFalse(os.path.exists("/proc/%d" % pid) and read_text("/proc/%d/stat" % pid).split()[2] != "Z")


if __name__ == "__main__":
    PEERS, BIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
