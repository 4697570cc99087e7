"""dexactl, the stand-in control command of dexa, against a JSON-RPC peer on
the control port inside the namespace runner: the request it builds for
each form of its command line, how it shows replies, and its failures."""
import json
import os
import subprocess

import pytest

from fwtest import build_path
from fwtest.jsonrpc_peer import JsonRpcPeer

DEXACTL = build_path("platform", "dexactl", "dexactl")


def answer(req):
    m = req["method"]
    if m == "stop":
        return None
    if m == "bad":
        return {"error": {"code": -32602, "message": "\"Invalid data\""}}
    if m == "fulldumpcli":
        return {"hs": []}
    return "ok " + m


@pytest.fixture
def peer():
    p = JsonRpcPeer(answer=answer)
    yield p
    p.close()
    for f in ("/tmp/.dexactl.fail", "/tmp/.dexactl.journal"):
        if os.path.exists(f):
            os.unlink(f)


def ctl(*args, **kw):
    return subprocess.run([DEXACTL, *[str(a) for a in args]], capture_output=True, text=True,
                          timeout=30, **kw)


def test_requests_and_replies(tmp_path, peer):
    doc = tmp_path / "doc.json"
    doc.write_text('{"m":"02:00:00:00:00:01","h":"it\'s $(x)\\n"}')
    rows = [
        # argv, params sent (None: absent), exit status, standard output
        (["dumpcli"], None, 0, "ok dumpcli\n"),
        (["debuglevel", "7"], "7", 0, "ok debuglevel\n"),
        (["delete", "02:00:00:00:00:01,7"], "02:00:00:00:00:01,7", 0, "ok delete\n"),
        (["dhcpimport", "-f", doc], "d " + doc.read_text(), 0, "ok dhcpimport\n"),
        (["connect", "-m", "02:00:00:00:00:01", "-4", "192.168.1.2"],
         "02:00:00:00:00:01,192.168.1.2", 0, "ok connect\n"),
        (["disconnect", "-6", "2001:db8::1"], "2001:db8::1", 0, "ok disconnect\n"),
        (["stop"], None, 0, ""),
        (["fulldumpcli"], None, 0, '{"hs":[]}\n'),
        (["bad", "x"], "x", 1, ""),
    ]
    for argv, params, status, out in rows:
        before = len(peer.requests)
        r = ctl(*argv)
        assert (r.returncode, r.stdout) == (status, out), (argv, r.stderr)
        assert len(peer.requests) == before + 1, argv
        req = peer.requests[-1]
        assert req["method"] == argv[0]
        assert req.get("params") == params, argv
        assert req["jsonrpc"] == "2.0" and req["id"] == 1
    r = ctl("bad", "x")
    assert "error -32602: \"Invalid data\"" in r.stderr
    with open("/tmp/.dexactl.journal") as f:
        assert f.read().splitlines()[:2] == ["request dumpcli", "request debuglevel"]


def test_usage_and_file_errors(tmp_path, peer):
    big = tmp_path / "big.json"
    big.write_text("[" + "1," * 300000 + "1]")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for argv, status in [
        ([], 2),
        (["connect", "-f", tmp_path / "x"], 2),       # -f only for imports
        (["dhcpimport", "-m", "02:00:00:00:00:01"], 2),  # -m only for events
        (["dhcpimport", "-f", big, "extra"], 2),
        (["dumpcli", "a", "b"], 2),
        (["dhcpimport", "-f", big], 3),               # larger than 512 KiB
        (["dhcpimport", "-f", fifo], 3),              # not a regular file
        (["dhcpimport", "-f", tmp_path], 3),
        (["dhcpimport", "-f", tmp_path / "missing"], 3),
    ]:
        r = ctl(*argv)
        assert r.returncode == status, (argv, r.stderr)
    assert peer.requests == []


def test_no_server_and_told_to_fail(peer):
    r = ctl("-p", "34568", "dumpcli")
    assert r.returncode == 3
    assert "connect to 127.0.0.1:34568" in r.stderr
    open("/tmp/.dexactl.fail", "w").close()
    r = ctl("dumpcli")
    assert r.returncode == 3 and "told to fail" in r.stderr
    assert peer.requests == []
    os.unlink("/tmp/.dexactl.fail")
    assert ctl("dumpcli").returncode == 0
