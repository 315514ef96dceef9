#!/usr/bin/python3
"""The uninstaller's side of the desktop exit socket, for tests.

    exit_socket_client.py PATH [HEX ...]

Connects a SOCK_SEQPACKET socket to PATH, sends each HEX argument as one
message (none: stays silent), then reads one answer (4 s) and prints it in
hex, or "closed" when the server closed without one, or "timeout". Exit 3
when the connect fails.
"""
import socket
import sys


def main() -> int:
    path, messages = sys.argv[1], sys.argv[2:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.connect(path)
    except OSError as e:
        print(f"connect failed: {e.errno}")
        return 3
    for m in messages:
        try:
            s.send(bytes.fromhex(m))
        except OSError:
            print("closed")
            return 0
    s.settimeout(4)
    try:
        answer = s.recv(64)
    except socket.timeout:
        print("timeout")
        return 0
    except ConnectionResetError:
        print("closed")
        return 0
    print(answer.hex() if answer else "closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
