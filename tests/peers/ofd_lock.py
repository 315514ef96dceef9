#!/usr/bin/python3
"""Holds an open-file-description lock on a file until killed.

    ofd_lock.py PATH read|write

`read` opens the file read-only and takes a shared lock, `write` opens it
read-write and takes the exclusive one; neither waits. Prints "locked" once
the lock is held (or "refused: <reason>" and exits 1).
"""
import fcntl
import os
import signal
import struct
import sys

F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)


def main():
    path, mode = sys.argv[1], sys.argv[2]
    try:
        fd = os.open(path, os.O_RDONLY if mode == "read" else os.O_RDWR)
        kind = fcntl.F_RDLCK if mode == "read" else fcntl.F_WRLCK
        # struct flock: l_type, l_whence, l_start, l_len, l_pid (x86-64 and aarch64 layout).
        fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hh4xqqi4x", kind, os.SEEK_SET, 0, 0, 0))
    except OSError as e:
        print("refused: %s" % e, flush=True)
        sys.exit(1)
    print("locked", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
