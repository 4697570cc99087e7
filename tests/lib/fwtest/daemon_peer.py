#!/usr/bin/python3
"""A local daemon of a router (roaming assistant, diagnostics daemon) as a
test peer of nodeagent.

  daemon_peer.py serve --socket PATH --log FILE [--answers FILE] [--stall]
      Listens on the AF_UNIX stream socket PATH and takes one text per
      connection (until the agent closes its end), appending {"text": ...}
      as one JSON line to FILE. With an answer table (a JSON object, re-read
      for every text: {EID text: reply}) a received {"CFG": {"EID": e, ...}}
      whose e has a row is answered: the row's reply, with every text
      "{NAME}" in it replaced by the member NAME of the received "CFG", goes
      to the agent's IPC socket as one text. --stall: listen and never
      accept (a daemon that hangs). Prints "peer-ready" once it listens.

  daemon_peer.py send [--socket PATH] TEXT
      Writes TEXT to the agent's IPC socket (default) as a daemon does: one
      connection, one text, then the connection is closed.
"""
import argparse
import json
import os
import socket
import sys
import threading

AGENT_SOCKET = "/var/run/confluo_ipc_socket"


def send(path, text):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    s.sendall(text.encode())
    s.close()


def fill(template, cfg):
    if isinstance(template, str):
        if template.startswith("{") and template.endswith("}") and template[1:-1] in cfg:
            return cfg[template[1:-1]]
        return template
    if isinstance(template, dict):
        return {k: fill(v, cfg) for k, v in template.items()}
    if isinstance(template, list):
        return [fill(v, cfg) for v in template]
    return template


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()

    def record(self, text):
        with self.lock, open(self.args.log, "a") as f:
            f.write(json.dumps({"text": text}) + "\n")

    def answer(self, text):
        if not self.args.answers:
            return
        try:
            with open(self.args.answers) as f:
                table = json.load(f)
            cfg = json.loads(text)["CFG"]
            reply = table.get(str(cfg.get("EID")))
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return
        if reply is not None:
            try:
                send(AGENT_SOCKET, json.dumps(fill(reply, cfg)))
            except OSError as e:
                print(f"answer not sent: {e}", file=sys.stderr)

    def handle(self, conn):
        conn.settimeout(10)
        data = b""
        try:
            while len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        conn.close()
        text = data.decode(errors="replace")
        self.record(text)
        self.answer(text)

    def serve(self):
        path = self.args.socket
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(1 if self.args.stall else 16)
        open(self.args.log, "a").close()
        print("peer-ready", flush=True)
        if self.args.stall:
            threading.Event().wait()
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--socket", required=True)
    s.add_argument("--log", required=True)
    s.add_argument("--answers")
    s.add_argument("--stall", action="store_true")
    t = sub.add_parser("send")
    t.add_argument("--socket", default=AGENT_SOCKET)
    t.add_argument("text")
    args = ap.parse_args(argv)
    if args.cmd == "send":
        send(args.socket, args.text)
        return 0
    Peer(args).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
