"""The mesh master against a small node written here from the message
formats (loopback, ports of the test's own): the key exchange, REQ_INFO and
ACK_INFO, REQ_ADD with RSP_ADD and ACK_ADD, REQ_NTF and the group key, and
what the events file records."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import mmcodec as c  # noqa: E402
from fwtest import free_port  # noqa: E402

MASTER = os.path.join(HERE, "..", "meshmaster.py")
N = c.NUMBERS


def recv_frame(s):
    def exact(n):
        b = b""
        while len(b) < n:
            chunk = s.recv(n - len(b))
            if not chunk:
                return None
            b += chunk
        return b
    h = exact(12)
    if h is None:
        return None
    t, length, crc = c.parse_header(h)
    payload = exact(length) if length else b""
    assert c.crc32_raw(payload) == crc
    return t, payload


class FakeNode:
    """The node's side, as small as the exchanges allow."""

    def __init__(self, master_port, node_port):
        self.master_port = master_port
        self.listener = socket.create_server(("127.0.0.1", node_port))
        self.received = []
        self.key_text = None
        threading.Thread(target=self.serve, daemon=True).start()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.master_port), timeout=5)

    def key_exchange(self):
        with self.connect() as s:
            s.sendall(c.frame(N["REQ_KU_NEWOB"]))
            t, pem = recv_frame(s)
            assert t == N["RES_KU_NEWOB"]
            from cryptography.hazmat.primitives import serialization
            pub = serialization.load_pem_public_key(pem)
            mk, cn = c.random_bytes(32), c.random_bytes(32)
            s.sendall(c.frame(N["REQ_NC_NEWOB"], c.rsa_encrypt(
                pub, c.element(1, mk) + c.element(3, cn))))
            t, cipher = recv_frame(s)
            assert t == N["RES_NC_NEWOB"]
            plain = c.aes_decrypt(mk, cipher)
            try:
                (t2, sn, ok2), (t3, echo, ok3) = c.parse_elements(plain, 2)
            except ValueError as e:
                s.sendall(c.frame(N["RES_NAK"]))
                return str(e)
            if echo != cn:
                s.sendall(c.frame(N["RES_NAK"]))
                return "nonce"
            self.key_text = c.key_text(c.session_key(mk, sn, cn))
            s.sendall(c.frame(N["REP_OK_NEWOB"]))
            assert recv_frame(s)[0] == N["ACK_OK_NEWOB"]
            return "ok"

    def request_info(self, obj):
        key = c.text_key(self.key_text)
        with self.connect() as s:
            s.sendall(c.frame(N["REQ_INFO"], c.aes_encrypt(key, c.text_payload(json.dumps(obj)))))
            t, payload = recv_frame(s)
            return t, c.aes_decrypt(key, payload)

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            with conn:
                f = recv_frame(conn)
                self.received.append(f)
                key = c.text_key(self.key_text)
                if f[0] == N["REQ_ADD"]:
                    text, _ = c.payload_text(c.aes_decrypt(key, f[1]))
                    conn.sendall(c.frame(N["RSP_ADD"], c.aes_encrypt(key, c.text_payload(text))))
                    self.received.append(recv_frame(conn))
                elif f[0] == N["REQ_NTF"]:
                    conn.sendall(c.frame(N["RSP_NTF"]))
                elif f[0] == N["RSP_GKEY"]:
                    conn.sendall(c.frame(N["ACK_GKEY"]))


@pytest.fixture()
def rig(tmp_path):
    mport, nport = free_port(), free_port()
    events = tmp_path / "events.jsonl"
    procs = []

    def start(*args):
        p = subprocess.Popen([sys.executable, MASTER, "--listen", "127.0.0.1", "--port", str(mport),
                              "--node-port", str(nport), "--events", str(events),
                              "--rsa-bits", "1024", *args],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline().strip() == "meshmaster-ready"

        def control(line):
            p.stdin.write(line + "\n")
            p.stdin.flush()
            return p.stdout.readline().strip()

        def read_events():
            return [json.loads(l) for l in events.read_text().splitlines()]
        return FakeNode(mport, nport), control, read_events
    yield start
    for p in procs:
        p.stdin.close()
        p.wait(5)


def wait_for(cond, timeout=5):
    end = time.time() + timeout
    while time.time() < end and not cond():
        time.sleep(0.02)
    return cond()


def test_admission_notification_and_group_key(rig):
    node, control, events = rig("--approve", "1", "--ob-key", "k1")
    assert node.key_exchange() == "ok"
    t, ack = node.request_info({"new_re_mac": "02:00:00:00:00:09", "ob_path": 2})
    assert t == N["ACK_INFO"] and c.payload_text(ack)[1]
    assert wait_for(lambda: len(node.received) == 2)
    (t1, add), (t2, _) = node.received
    assert (t1, t2) == (N["REQ_ADD"], N["ACK_ADD"])
    assert json.loads(c.payload_text(c.aes_decrypt(c.text_key(node.key_text), add))[0]) == {
        "approval_result": 1, "ob_key": "k1"}

    assert control('ntf {"notify_type": 17, "type": 1}') == 'ok ntf {"notify_type": 17, "type": 1}'
    t, ntf = node.received[2]
    assert t == N["REQ_NTF"]
    assert json.loads(c.payload_text(c.aes_decrypt(c.text_key(node.key_text), ntf))[0])[
        "notify_type"] == 17
    assert control("gkey 01:02 30") == "ok gkey 01:02 30"
    t, gk = node.received[3]
    session = bytes.fromhex(node.key_text)
    assert t == N["RSP_GKEY"]
    assert json.loads(c.payload_text(c.aes_decrypt(session, gk))[0]) == {"key": "01:02", "time": 30}

    ev = events()
    got = [(e["dir"], e["name"]) for e in ev if e["dir"] in ("in", "out")]
    assert got[:7] == [("in", "REQ_KU_NEWOB"), ("out", "RES_KU_NEWOB"), ("in", "REQ_NC_NEWOB"),
                       ("out", "RES_NC_NEWOB"), ("in", "REP_OK_NEWOB"), ("out", "ACK_OK_NEWOB"),
                       ("in", "REQ_INFO")]
    info = next(e for e in ev if e.get("name") == "REQ_INFO" and e["dir"] == "in")
    assert info["members"] == ["new_re_mac", "ob_path"] and info["nul"]
    rsp = next(e for e in ev if e.get("name") == "RSP_ADD")
    assert rsp["json"] == {"approval_result": 1, "ob_key": "k1"}
    assert any(e["dir"] == "in" and e.get("name") == "RSP_NTF" for e in ev)
    assert any(e["dir"] == "in" and e.get("name") == "ACK_GKEY" for e in ev)
    # The node's secrets are not written down: only the block's shape.
    nc = next(e for e in ev if e.get("name") == "REQ_NC_NEWOB" and e["dir"] == "in")
    assert nc["elements"] == [{"type": 1, "len": 32, "crc_ok": True},
                              {"type": 3, "len": 32, "crc_ok": True}]
    assert node.key_text not in json.dumps(ev)


@pytest.mark.parametrize("fault, seen", [
    ("elem-overlong", "element longer than what remains"),
    ("elem-huge", "element longer than what remains"),
    ("first-overlong", "element longer than what remains"),
    ("nonce-flip", "nonce"),
    ("nonce-short", "nonce"),
])
def test_faults_reach_the_node(rig, fault, seen):
    node, control, events = rig("--fault", fault)
    assert node.key_exchange() == seen
    assert wait_for(lambda: any(e["dir"] == "in" and e.get("name") == "RES_NAK" for e in events()))
    assert control("fault none") == "ok fault none"
    assert node.key_exchange() == "ok"


def test_control_errors(rig):
    node, control, _ = rig()
    assert control("fault no-such").startswith("error")
    assert control("bogus").startswith("error")
    assert control("ntf {}").startswith("error")  # no node has a key yet


def test_reports_answered_and_addressed_control(rig):
    node, control, events = rig()
    assert node.key_exchange() == "ok"
    session = bytes.fromhex(node.key_text)

    def report(name, text):
        with node.connect() as s:
            s.sendall(c.frame(N[name], c.aes_encrypt(session, c.text_payload(text))))
            s.settimeout(2)
            try:
                return recv_frame(s)
            except socket.timeout:
                return "silent"
    assert report("REQ_FWSTAT", '{"fwStatus":8}') == (N["RSP_FWSTAT"], b"")
    assert report("REQ_CONNDIAG", '{"CHKSTA":{"EID":2}}') == (N["RSP_CONNDIAG"], b"")
    assert control("answer REQ_CONNDIAG off") == "ok answer REQ_CONNDIAG off"
    assert report("REQ_CONNDIAG", '{"x":1}') == "silent"
    assert control("answer REQ_CONNDIAG on") == "ok answer REQ_CONNDIAG on"
    assert report("REQ_CONNDIAG", '{"x":2}') == (N["RSP_CONNDIAG"], b"")
    assert control("answer REQ_INFO off").startswith("error")
    got = [e for e in events() if e["dir"] == "in" and e["name"] in ("REQ_FWSTAT", "REQ_CONNDIAG")]
    assert [e["json"] for e in got] == [{"fwStatus": 8}, {"CHKSTA": {"EID": 2}}, {"x": 1}, {"x": 2}]
    assert all(e["key"] == "session" and e["nul"] for e in got)

    # A control line may name its node; a bad address is refused.
    assert control("@127.0.0.1 gkey 0a:0b 5") == "ok @127.0.0.1 gkey 0a:0b 5"
    assert node.received[-1][0] == N["RSP_GKEY"]
    assert control("@not-an-address gkey").startswith("error")
    assert control("@127.0.0.9 ntf {}").startswith("error")  # no key for that node
