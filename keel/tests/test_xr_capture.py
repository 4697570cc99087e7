"""The payload heuristics on traffic of real clients and servers.

Inside the test's own network namespace, openssl s_client talks TLS and
DTLS to openssl s_server and curl talks HTTP to python3's http.server, each
through a small relay that keeps the bytes of both directions. The captured
payloads are then run through xr_probe (the heuristics of the pktor rule
interpreter), whole and cut short.
"""
import os
import select
import socket
import subprocess
import threading
import time

import pytest

from fwtest import build_path, free_port, sh

PROBE = build_path("keel", "tests", "xr_probe")
TCP, UDP = 3, 4
SERVER_NAME = "example.test"


def probe(tmp_path, payload, kind, direction, count0, count1, preset=""):
    path = tmp_path / "payload.bin"
    path.write_bytes(payload)
    argv = [PROBE, path, kind, direction, count0, count1]
    if preset:
        argv.append(preset)
    out = sh(*argv).stdout
    result = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        result[key] = value
    result["flags"] = set(int(b) for b in result["flags"].split(",") if b)
    return result


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class TcpRelay(threading.Thread):
    """Relays one TCP connection to 127.0.0.1:upstream, keeping both streams."""

    def __init__(self, upstream):
        super().__init__(daemon=True)
        self.upstream = upstream
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.to_server = b""
        self.to_client = b""
        self.start()

    def run(self):
        self.sock.settimeout(20)
        client, _ = self.sock.accept()
        server = socket.create_connection(("127.0.0.1", self.upstream), timeout=20)
        peers = {client: server, server: client}
        end = time.time() + 20
        while peers and time.time() < end:
            ready, _, _ = select.select(list(peers), [], [], 0.5)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    for x in (client, server):
                        peers.pop(x, None)
                    break
                if s is client:
                    self.to_server += data
                else:
                    self.to_client += data
                peers[s].sendall(data)
        client.close()
        server.close()
        self.sock.close()


class UdpRelay(threading.Thread):
    """Relays datagrams of one client to 127.0.0.1:upstream, keeping them."""

    def __init__(self, upstream):
        super().__init__(daemon=True)
        self.upstream = ("127.0.0.1", upstream)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port = self.front.getsockname()[1]
        self.to_server = []
        self.to_client = []
        self.stop = False
        self.start()

    def run(self):
        client = None
        end = time.time() + 20
        while not self.stop and time.time() < end:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in ready:
                data, addr = s.recvfrom(65536)
                if s is self.front:
                    client = addr
                    self.to_server.append(data)
                    self.back.sendto(data, self.upstream)
                elif client:
                    self.to_client.append(data)
                    self.front.sendto(data, client)


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("cert")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d / "key.pem", "-out", d / "cert.pem", "-subj", f"/CN={SERVER_NAME}",
       "-days", "1")
    return d / "cert.pem", d / "key.pem"


def s_server(cert, port, *extra):
    return subprocess.Popen(
        ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(cert[0]),
         "-key", str(cert[1]), "-quiet", *extra],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def s_client(port, *extra):
    subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                    "-servername", SERVER_NAME, *extra],
                   stdin=subprocess.DEVNULL, capture_output=True, timeout=20, check=False)


@pytest.fixture(scope="module")
def tls_capture(cert):
    port = free_port()
    server = s_server(cert, port)
    try:
        wait_port(port)
        relay = TcpRelay(port)
        s_client(relay.port)
        relay.join(20)
    finally:
        server.kill()
        server.wait()
    return relay


@pytest.fixture(scope="module")
def dtls_capture(cert):
    port = free_port(socket.SOCK_DGRAM)
    server = s_server(cert, port, "-dtls")
    try:
        time.sleep(0.5)
        relay = UdpRelay(port)
        s_client(relay.port, "-dtls")
        relay.stop = True
        relay.join(5)
    finally:
        server.kill()
        server.wait()
    return relay


@pytest.fixture(scope="module")
def web_root(tmp_path_factory):
    d = tmp_path_factory.mktemp("www")
    (d / "index.html").write_text("<html><body>hello</body></html>\n")
    (d / "photo.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
    (d / "data.bin").write_bytes(bytes(range(256)))
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                               "127.0.0.1", "--directory", str(d)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        yield port
    finally:
        server.kill()
        server.wait()


def http_capture(port, path):
    relay = TcpRelay(port)
    subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{relay.port}/{path}"],
                   timeout=20, check=True)
    relay.join(20)
    return relay


def first_record(stream):
    """The first TLS record of a byte stream."""
    assert len(stream) >= 5
    return stream[:5 + int.from_bytes(stream[3:5], "big")]


def test_tls_client_hello_with_server_name(tls_capture, tmp_path):
    hello = first_record(tls_capture.to_server)
    assert hello[0] == 22 and hello[5] == 1
    r = probe(tmp_path, hello, TCP, 1, 0, 1)
    assert r["flags"] == {1}
    assert r["sni"] == SERVER_NAME


def test_tls_server_hello_sets_nothing(tls_capture, tmp_path):
    reply = first_record(tls_capture.to_client)
    assert reply[0] == 22 and reply[5] == 2
    assert probe(tmp_path, reply, TCP, 0, 1, 1)["flags"] == set()


def test_tls_hello_cut_short(tls_capture, tmp_path):
    """Every cut of the hello: a server name, when one is taken, is whole."""
    hello = first_record(tls_capture.to_server)
    for n in range(0, len(hello), 7):
        r = probe(tmp_path, hello[:n], TCP, 1, 0, 1)
        assert r["flags"] <= {1, 2}
        if "sni" in r:
            assert r["sni"] == SERVER_NAME


def test_dtls_client_hello(dtls_capture, tmp_path):
    assert dtls_capture.to_server, "no datagram from the DTLS client"
    hello = dtls_capture.to_server[0]
    assert hello[0] == 22
    assert probe(tmp_path, hello, UDP, 1, 0, 1)["flags"] == {3}
    # the UDP tests stop after the ninth packet of a direction
    assert probe(tmp_path, hello, UDP, 1, 0, 10)["flags"] == set()
    for n in range(0, len(hello)):
        assert probe(tmp_path, hello[:n], UDP, 1, 0, 1)["flags"] <= {3, 5, 6, 7}


@pytest.mark.parametrize("path,bit", [("", 9), ("index.html", 9), ("photo.png", 10), ("data.bin", 13)])
def test_http_request_and_response(web_root, tmp_path, path, bit):
    relay = http_capture(web_root, path)
    request = relay.to_server
    # "GET / HTTP/1.1" puts the Host header before byte 20
    assert request.startswith(b"GET /")
    r = probe(tmp_path, request, TCP, 1, 0, 1)
    assert r["flags"] == {8, 15, 16}
    assert r["host"].strip() == f"127.0.0.1:{relay.port}"
    assert r["ua"].strip().startswith("curl/")
    # the same bytes in direction 0 are no request
    assert probe(tmp_path, request, TCP, 0, 1, 1)["flags"] == set()

    response = relay.to_client[:1460]
    assert response.startswith(b"HTTP/1.0 200")
    assert probe(tmp_path, response, TCP, 0, 1, 1, "8")["flags"] == {8, bit}
    # only the first packet of the answer is looked at
    assert probe(tmp_path, response, TCP, 0, 2, 1, "8")["flags"] == {8}


def test_http_request_cut_short(web_root, tmp_path):
    request = http_capture(web_root, "index.html").to_server
    for n in range(0, len(request)):
        r = probe(tmp_path, request[:n], TCP, 1, 0, 1)
        assert r["flags"] <= {8, 15, 16}
        assert (8 in r["flags"]) == (n > 20)
