"""Peers of posrule for system tests: the host program, the AFC daemon, the
mobile daemon, eapd and the GNSS daemon's FIFOs."""
import os
import queue
import select
import socket
import struct
import subprocess
import threading
import time

import pynmea2

from fwtest import build_path

LIB = build_path("posrule", "libposrule.so")
HOSTD = build_path("platform", "host", "cvxhostd")
HOSTLIB = build_path("platform", "host", "libcvxhost.so")
CTRL = "/data/gps/ctrlpipe"
NMEA = "/data/gps/nmeaout"
LP_PATH = "/var/run/posrule_lp"
MD_PATH = "/var/run/mobappd_cmd"

BASE_SETTINGS = {
    "posruled_debug_level": "Error",
    "posruled_ipc_type": "unix_socket",
    "posruled_cmd_path": LP_PATH,
    "mobappd_ipc_type": "unix_socket",
    "mobappd_cmd_path": MD_PATH,
    "mobappd_timeout": "30",
}

HEADER = struct.Struct("<HHIiI")
LOCATION = struct.Struct("<ddddddIId")


def write_settings(tmp_path, **extra):
    path = tmp_path / "settings"
    values = dict(BASE_SETTINGS, **extra)
    path.write_text("".join(f"{k}={v}\n" for k, v in values.items()))
    return path


def read_settings(path):
    out = {}
    for line in path.read_text().splitlines():
        k, _, v = line.partition("=")
        out[k] = v
    return out


def cache_settings(lat, lon, major, minor, vert, height=10.0, htype=0, orient=0.0):
    return {
        "posrule_latitude": f"{lat:.6f}", "posrule_longitude": f"{lon:.6f}",
        "posrule_major_axis": f"{major:.6f}", "posrule_minor_axis": f"{minor:.6f}",
        "posrule_orientation": f"{orient:.6f}", "posrule_height": f"{height:.6f}",
        "posrule_height_type": str(htype), "posrule_vertical_uncertainty": f"{vert:.6f}",
    }


def hostd_argv(tmp_path, *args, settings=None):
    settings = settings or write_settings(tmp_path)
    argv = [HOSTD, "-l", LIB, "-s", settings, "-o", tmp_path / "committed", "--", *args]
    return [str(a) for a in argv]


class Host:
    """cvxhostd run: the library in its host, driven through standard input."""

    def __init__(self, tmp_path, settings, options=()):
        argv = [HOSTD, "-l", LIB, "-s", settings, "-o", tmp_path / "committed", *options, "--", "run"]
        self.proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.q = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_line(lambda l: l == "ready", 10)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self.q.put(line)

    def wait_line(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("host did not print the line; output:\n" + "\n".join(self.lines))
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if pred(line):
                return line

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        self.wait_line(lambda l: l == f"ok {text}", 10)

    @property
    def output(self):
        return "\n".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)


def afc_request(seq, cached, duration, type_=0, length=140, size=156):
    msg = HEADER.pack(type_, length, seq, 0, 0) + struct.pack("<HH", duration, cached)
    msg = msg + bytes(max(0, size - len(msg)))
    return msg[:size]


class AfcDaemon:
    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        for _ in range(100):
            try:
                self.sock.connect(LP_PATH)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise AssertionError("posrule server not reachable")

    def send(self, msg):
        self.sock.send(msg)

    def receive(self, timeout):
        if not select.select([self.sock], [], [], timeout)[0]:
            return None
        data = self.sock.recv(4096)
        return parse_afc(data)

    def close(self):
        self.sock.close()


def parse_afc(data):
    assert len(data) == 240
    type_, length, seq, when, status = HEADER.unpack_from(data)
    loc = LOCATION.unpack_from(data, 16 + 160)
    return {"type": type_, "length": length, "seq": seq, "time": when, "status": status,
            "lat": loc[0], "lon": loc[1], "major": loc[2], "minor": loc[3], "orient": loc[4],
            "height": loc[5], "htype": loc[6], "vert": loc[8], "zero": data[16:176] == bytes(160)}


class MobileDaemon:
    def __init__(self):
        if os.path.exists(MD_PATH):
            os.unlink(MD_PATH)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.server.bind(MD_PATH)
        self.server.listen(1)
        self.conn = None

    def accept(self, timeout=10):
        if not select.select([self.server], [], [], timeout)[0]:
            raise AssertionError("the library did not connect to the mobile daemon")
        self.conn, _ = self.server.accept()

    def request(self, timeout):
        if not select.select([self.conn], [], [], timeout)[0]:
            return None
        data = self.conn.recv(4096)
        type_, length, seq, when, status = HEADER.unpack_from(data)
        (duration,) = struct.unpack_from("<H", data, 16)
        return {"size": len(data), "type": type_, "length": length, "seq": seq, "status": status,
                "duration": duration, "rest_zero": data[18:] == bytes(len(data) - 18)}

    def notify(self, seq, ip, model, location, status=0, text2=b"", when=1700000000, size=240, length=224):
        payload = bytearray(224)
        payload[4:8] = socket.inet_aton(ip)
        payload[8:8 + len(text2)] = text2
        payload[72:72 + len(model)] = model
        struct.pack_into("<i", payload, 136, when)
        payload[160:224] = LOCATION.pack(*location)
        msg = (HEADER.pack(0x8000, length, seq, when, status) + bytes(payload))[:size]
        self.conn.send(msg)

    def close(self):
        if self.conn:
            self.conn.close()
        self.server.close()


def eapd_event(ifname, event, mac, size=74):
    msg = bytearray(max(size, 74))
    msg[0:len(ifname)] = ifname.encode()
    struct.pack_into(">I", msg, 44, event)
    msg[64:70] = bytes(int(x, 16) for x in mac.split(":"))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(bytes(msg[:size]), ("127.0.0.1", 60032))


# --- GNSS daemon ----------------------------------------------------------

def checksum(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return f"{c:02X}"


def gga(lat, lon, alt):
    """A GGA sentence built by pynmea2 from signed degrees."""
    def ddmm(value, width):
        deg = int(abs(value))
        minutes = (abs(value) - deg) * 60
        return f"{deg:0{width}d}{minutes:07.4f}"
    msg = pynmea2.GGA("GP", "GGA", ("123519", ddmm(lat, 2), "N" if lat >= 0 else "S",
                                     ddmm(lon, 3), "E" if lon >= 0 else "W", "1", "08", "0.9",
                                     f"{alt:.1f}", "M", "46.9", "M", "", ""))
    return str(msg) + "\r\n"


def unc(vert, major, minor, orient):
    body = f"PGLOR,1,UNC,0.0,0.0,0.0,{vert},0.0,0.0,{major},{minor},{orient}"
    return f"${body}*{checksum(body)}\r\n"


class GnssDaemon:
    """The GNSS daemon's side of the two FIFOs."""

    def __init__(self, reader=True):
        os.makedirs("/data/gps", exist_ok=True)
        for p in (CTRL, NMEA):
            if os.path.exists(p):
                os.unlink(p)
            os.mkfifo(p)
        # O_RDWR: the control pipe always has a reader and never reads EOF.
        self.ctrl = os.open(CTRL, os.O_RDWR | os.O_NONBLOCK) if reader else None
        self.buf = b""

    def command(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if select.select([self.ctrl], [], [], left)[0]:
                self.buf += os.read(self.ctrl, 256)
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode() + "\n"


# --- survey sink ----------------------------------------------------------

class SurveySink:
    """An HTTP server on loopback that keeps every POST it receives."""

    ANSWER = b"SURVEY-SINK-ANSWER"

    def __init__(self):
        import http.server
        received = self.received = []
        answer = self.ANSWER

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                received.append((self.path, self.headers.get("Content-Type"), body))
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
