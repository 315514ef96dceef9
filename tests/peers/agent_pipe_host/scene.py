#!/usr/bin/python3
"""Asks agent_pipe_host to apply a scene of its script.

  scene.py CONTROL_SOCKET NAME [TIMEOUT_S]

Prints the host's answer ("applied NAME", "unknown NAME" or "failed NAME: ...")
and exits 0 only for "applied".
"""

import socket
import sys


def main():
    path, name = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(name.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    text = answer.decode(errors="replace").strip()
    print(text, flush=True)
    return 0 if text == "applied " + name else 1


if __name__ == "__main__":
    sys.exit(main())
