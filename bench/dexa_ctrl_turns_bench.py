#!/usr/bin/python3
"""Root's showconf on dexa's control port beside one user's load, against
root's showconf alone, in the same run: the load is nobody (65534)
pipelining 40 costly dumps (dumphost of 1,100 stored leases) per write on
CONNS connections, sending 40 more on a connection whenever it has its 40
answered. Prints root's median and worst wait alone and under the load, and
the ratios (goal: the worst under load within 1 s, whatever CONNS).

    bench/dexa_ctrl_turns_bench.py BUILD_DIR [CONNS ...]     (as root)

BUILD_DIR is the native build tree (its dexa/dexa is run, on 127.0.0.1
port 34690, with its files in a scratch folder).
"""
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PORT = 34690
NOBODY = 65534

LOAD = r"""
import json, selectors, socket, sys, time
port, conns, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
batch = "".join(json.dumps({"id": i, "method": "dumphost"}) for i in range(40)).encode()
sel = selectors.DefaultSelector()
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(batch)
    sel.register(s, selectors.EVENT_READ, [b"", 40])
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, _ in sel.select(timeout=1):
        s, st = key.fileobj, key.data
        chunk = s.recv(1 << 20)
        if not chunk:
            sys.exit(1)
        text, dec, pos = (st[0] + chunk).decode(), json.JSONDecoder(), 0
        while True:
            try:
                _, pos = dec.raw_decode(text, pos)
            except ValueError:
                break
            st[1] -= 1
        st[0] = text[pos:].encode()
        if st[1] == 0:
            st[1] = 40
            s.sendall(batch)
"""


def call(method, params=None):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=600)
    req = {"id": 1, "method": method}
    if params is not None:
        req["params"] = params
    start = time.perf_counter()
    s.sendall(json.dumps(req).encode())
    buf, dec = b"", json.JSONDecoder()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise EOFError("closed")
        buf += chunk
        try:
            rep = dec.raw_decode(buf.decode())[0]
            s.close()
            return rep, time.perf_counter() - start
        except ValueError:
            pass


def waits(n=20):
    out = []
    for _ in range(n):
        rep, took = call("showconf")
        assert "Controller port" in rep.get("result", ""), rep
        out.append(took)
        time.sleep(0.05)
    return out


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    conns_list = [int(a) for a in sys.argv[2:]] or [1, 16, 60]
    sys.path.insert(0, str(ROOT / "tests" / "lib"))
    os.environ.setdefault("FW_BUILD_DIR", str(build))
    from fwtest.daemon import Dexa  # noqa: E402 - after the path is set
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        d = Dexa(pathlib.Path(tmp), PORT, extra="max_nics = 4000\nmax_hosts = 4000\n",
                 run=tmp)
        try:
            d.wait_port()
            recs = [{"m": "02:00:00:11:%02X:%02X" % (i >> 8, i & 255),
                     "v4": "10.11.%d.%d" % (i // 250, i % 250 + 1), "h": "host-%d" % i}
                    for i in range(1100)]
            rep, _ = call("dhcpimport", "d " + json.dumps(recs))
            assert rep.get("result") == "Import successful", rep
            alone = waits()
            print("root's showconf alone: median %.4f s, worst %.4f s"
                  % (statistics.median(alone), max(alone)))
            for conns in conns_list:
                p = subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                      "--clear-groups", "/usr/bin/python3", "-c", LOAD,
                                      str(PORT), str(conns), "60"],
                                     stdout=subprocess.PIPE, text=True, cwd="/")
                try:
                    assert p.stdout.readline().strip() == "ready"
                    time.sleep(1)
                    busy = waits()
                finally:
                    p.kill()
                    p.wait()
                print("beside %d connections x 40 dumphost: median %.4f s (%.0fx), worst "
                      "%.4f s (%.0fx)" % (conns, statistics.median(busy),
                                          statistics.median(busy) / statistics.median(alone),
                                          max(busy), max(busy) / max(alone)))
        finally:
            d.finish()


if __name__ == "__main__":
    main()
