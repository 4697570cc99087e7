"""A local client of dexa's control port that floods it with user-agent
imports: requests of `uaimport d` with LINES lines each (a new IPv4 address
and MAC per line, close to 1 MiB a request), one after the other on one
connection, each reply waited for. The system tests run it as nobody.

    python3 ua_flood.py PORT FIRST REQUESTS LINES [overlap]

FIRST numbers the first line (so that two runs send other devices). Prints
one JSON line: {"replies": [...], "overlap": ...}. With overlap, the lines
carry a short user agent (so that LINES may be many more), and once the
server has read the whole first request (its socket's queue, in
/proc/net/tcp, is empty) a second connection asks "filterwan 1" (as it is) and a
third sends a second import of 1,000 lines at once; "overlap" tells whether the second
connection's reply came while the import's had not yet come, and what the
third got."""
import json
import select
import socket
import sys
import time

UA = ("Mozilla/5.0 (Linux; Android 14; Pixel 8 Pro) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.6099.144 Mobile Safari/537.36")


SHORT_UA = "curl/8.5.0"


def line(i, now, ua):
    a, b, c = i // 62500 % 250, i // 250 % 250 + 1, i % 250 + 1
    return "[%d] 10.%d.%d.%d, 02:%02X:%02X:%02X:%02X:%02X, %s" % (
        now, a, b, c, i >> 32 & 255, i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255, ua)


def request(rid, first, count, ua=UA):
    now = int(time.time())
    text = "\n".join(line(i, now, ua) for i in range(first, first + count))
    return json.dumps({"id": rid, "method": "uaimport", "params": "d " + text})


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def queues(port_a, port_b):
    """The receive queue of the loopback socket from port_a to port_b, and
    the send queue of the one from port_b to port_a (None: not there)."""
    rx = tx = None
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            local, remote = (int(x.split(":")[1], 16) for x in fields[1:3])
            t, r = (int(x, 16) for x in fields[4].split(":"))
            if (local, remote) == (port_a, port_b):
                rx = r
            elif (local, remote) == (port_b, port_a):
                tx = t
    return rx, tx


def taken(sock, port, timeout=60):
    """Waits until the server has read everything sent on sock."""
    mine = sock.getsockname()[1]
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if queues(port, mine) == (0, 0):
            return True
        time.sleep(0.005)
    return False


def reply(sock):
    buf = b""
    dec = json.JSONDecoder()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        buf += chunk
        try:
            value, _ = dec.raw_decode(buf.decode())
            return value
        except ValueError:
            continue


def main(argv):
    port, first, requests, lines = (int(a) for a in argv[1:5])
    overlap = len(argv) > 5 and argv[5] == "overlap"
    out = {"replies": [], "overlap": None}
    s = connect(port)
    ua = SHORT_UA if overlap else UA
    # Made before the first is sent: it must arrive while that one is under way.
    second_req = request(98, first + 10 ** 7, 1000, ua).encode() if overlap else b""
    for n in range(requests):
        s.sendall(request(n + 1, first + n * lines, lines, ua).encode())
        if overlap and n == 0:
            if not taken(s, port):
                raise RuntimeError("the first request was not read")
            other = connect(port)
            other.sendall(json.dumps({"id": 99, "method": "filterwan",
                                      "params": "1"}).encode())
            second = connect(port)
            second.sendall(second_req)
            got = reply(other)
            # The import's reply must not be there yet.
            pending = not select.select([s], [], [], 0)[0]
            out["overlap"] = {"other": got, "import_pending": pending,
                              "second": reply(second)}
            other.close()
            second.close()
        out["replies"].append(reply(s))
    s.close()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
