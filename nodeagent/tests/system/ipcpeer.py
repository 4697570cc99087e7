#!/usr/bin/python3
"""The router's local daemons as tests play them, inside a node.

  ipcpeer.py send TEXT        one connection to the agent's IPC socket that
                              writes TEXT and closes (TEXT "@N" writes N
                              bytes of an unfinished JSON object)
  ipcpeer.py lines FILE       one connection per line of FILE, in order, each
                              writing that line and closing
  ipcpeer.py silent SECONDS   one connection that writes nothing and stays
                              open for SECONDS
  ipcpeer.py rast FILE        the roaming assistant: listens on its socket
                              and appends each connection's text as one line
                              to FILE; prints "ready" once listening
"""
import os
import socket
import sys
import time

IPC = "/var/run/confluo_ipc_socket"
RAST = "/var/run/rast_ipc_socket"


def send(text):
    data = b"{" + b"a" * (int(text[1:]) - 1) if text.startswith("@") else text.encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(IPC)
        s.sendall(data)


def silent(seconds):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(IPC)
        print("connected", flush=True)
        time.sleep(seconds)


def rast(path):
    if os.path.exists(RAST):
        os.unlink(RAST)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as srv:
        srv.bind(RAST)
        srv.listen(8)
        print("ready", flush=True)
        while True:
            c, _ = srv.accept()
            with c:
                c.settimeout(5)
                chunks = []
                try:
                    while True:
                        b = c.recv(4096)
                        if not b:
                            break
                        chunks.append(b)
                except OSError:
                    pass
            with open(path, "a") as f:
                f.write(b"".join(chunks).decode(errors="replace") + "\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "send":
        send(argv[2])
    elif len(argv) == 3 and argv[1] == "lines":
        with open(argv[2]) as f:
            for line in f.read().splitlines():
                send(line)
    elif len(argv) == 3 and argv[1] == "silent":
        silent(float(argv[2]))
    elif len(argv) == 3 and argv[1] == "rast":
        rast(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
