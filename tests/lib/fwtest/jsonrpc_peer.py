"""A JSON-RPC peer on a TCP port of the test's namespace: it answers each
request (one JSON value per connection, unframed, as dexa's control port
takes them) from a table and keeps every request it received; and the
client side: `JsonRpcClient`, one connection to a control port, and
`jsonrpc_call`, that sends one request and reads one reply.

Run as a program, `python3 jsonrpc_peer.py HOST PORT METHOD TIMEOUT [PARAMS]`
makes one jsonrpc_call and prints the reply as one JSON line."""
import json
import socket
import sys
import threading


class JsonRpcPeer:
    def __init__(self, port=34567, host="127.0.0.1", answer=None):
        # answer(request) -> the reply's "result" (or a dict {"error": ...}).
        self.requests = []
        self.answer = answer or (lambda req: "Import successful")
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                self._handle(conn)

    def _handle(self, conn):
        buf = b""
        decoder = json.JSONDecoder()
        while len(buf) < 4 << 20:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                return
            if not chunk:
                return
            buf += chunk
            try:
                req, _ = decoder.raw_decode(buf.decode("utf-8"))
            except (ValueError, UnicodeDecodeError):
                continue
            self.requests.append(req)
            out = self.answer(req)
            reply = {"jsonrpc": "2.0", "id": req.get("id")}
            if isinstance(out, dict) and "error" in out:
                reply["error"] = out["error"]
            else:
                reply["result"] = out
            conn.sendall(json.dumps(reply).encode())
            return

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


class JsonRpcClient:
    """One connection to a control port: requests go out as JSON-RPC calls
    or as raw text, and each reply read is the next whole JSON value that
    came back (replies are not framed). timeout: for the connection and for
    each read, in seconds."""

    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.next_id = 1

    def send_raw(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def reply(self):
        dec = json.JSONDecoder()
        while True:
            text = self.buf.decode("utf-8", "replace").lstrip()
            if text:
                try:
                    value, end = dec.raw_decode(text)
                    self.buf = text[end:].encode()
                    return value
                except json.JSONDecodeError:
                    pass
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def call(self, method, params=None, raw_params=False):
        """One request (ids count from 1); its reply. params None is left
        out of the request unless raw_params."""
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None or raw_params:
            req["params"] = params
        self.send_raw(json.dumps(req))
        return self.reply()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def jsonrpc_call(port, method, params=None, host="127.0.0.1", timeout=20, user=None):
    """Sends one JSON-RPC request to a control port on a connection of its
    own and returns the reply. user: a uid (taken as the gid too) to call
    as: the call is made by a child process of that user, with no other
    groups, which has twice timeout to answer."""
    if user is not None:
        # Imported here: the child runs this file alone, without the library.
        from fwtest import run_as
        argv = ["/usr/bin/python3", "-c", _source(), host, port, method, timeout]
        if params is not None:
            argv.append(params)
        r = run_as(user, *argv, cwd="/", timeout=2 * timeout)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    with JsonRpcClient(port, host, timeout) as c:
        return c.call(method, params)


def _source():
    # The child is given this file's text: another user may not be allowed
    # to read the tree it lies in.
    with open(__file__) as f:
        return f.read()


def main(argv):
    host, port, method, timeout = argv[1], int(argv[2]), argv[3], float(argv[4])
    params = argv[5] if len(argv) > 5 else None
    print(json.dumps(jsonrpc_call(port, method, params, host=host, timeout=timeout)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
