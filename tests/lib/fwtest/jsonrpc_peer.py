"""A JSON-RPC peer on a TCP port of the test's namespace: it answers each
request (one JSON value per connection, unframed, as dexa's control port
takes them) from a table and keeps every request it received; and the
client side, `jsonrpc_call`, that sends one request and reads one reply."""
import json
import socket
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


def jsonrpc_call(port, method, params=None, host="127.0.0.1", timeout=20):
    """Sends one JSON-RPC request to a control port and returns the first
    whole JSON value that comes back (replies are not framed)."""
    req = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params is not None:
        req["params"] = params
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(json.dumps(req).encode())
        buf = b""
        dec = json.JSONDecoder()
        while True:
            chunk = s.recv(65536)
            assert chunk, "connection closed"
            buf += chunk
            try:
                return dec.raw_decode(buf.decode())[0]
            except (json.JSONDecodeError, UnicodeDecodeError):
                continue
