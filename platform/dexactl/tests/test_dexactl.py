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
    if m == "json":
        return '{"a":[1,2]}'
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


COMMANDS = ["stop", "showconf", "dumpcli", "dumphost", "dumpnic", "fulldumpcli", "dumpitf",
            "dumpmdns", "dumpupnp", "debuglevel", "filterwan", "rescanitf", "lanset", "wanset",
            "uaimport", "hostorimport", "dhcpimport", "mnlimport", "export", "scan", "connect",
            "disconnect", "delete"]
IMPORTS = ["uaimport", "hostorimport", "dhcpimport", "mnlimport"]


def test_help_lists_the_commands():
    for flag in ("-h", "--help"):
        r = ctl(flag)
        assert r.returncode == 0, r.stderr
        listed = {}
        for line in r.stdout.splitlines():
            words = line.split()
            if line.startswith("  ") and words and words[0] in COMMANDS:
                listed[words[0]] = words[1:]
        assert sorted(listed) == sorted(COMMANDS), r.stdout
        # -f FILE belongs to the imports only.
        assert sorted(c for c, w in listed.items() if "-f" in w) == sorted(IMPORTS)


def test_usage_errors_say_what_is_wrong(peer):
    for argv, says in [
        (["export", "-f", "x"], "export does not take -f FILE (only the imports do)"),
        (["-t", "abc", "dumpcli"], '-t takes whole seconds from 1 to 3600, not "abc"'),
        (["-t", "0", "dumpcli"], '-t takes whole seconds from 1 to 3600, not "0"'),
        (["-p", "99999", "dumpcli"], '-p takes a port number from 1 to 65535, not "99999"'),
        (["-p", "80x", "dumpcli"], '-p takes a port number from 1 to 65535, not "80x"'),
        (["-p"], "-p needs a value"),
        (["dhcpimport", "-f"], "-f needs a value"),
        (["-z", "dumpcli"], "unknown option -z"),
        (["--bogus", "dumpcli"], "unknown option --bogus\n"),
        (["dumpcli", "--bogus"], "dumpcli: unknown option --bogus\n"),
        (["dumpcli", "-m", "02:00:00:00:00:01"], "dumpcli does not take -m, -4 or -6"),
        (["dumpcli", "a", "b"], "dumpcli takes one parameter at most, not 2"),
        ([], "no command given"),
    ]:
        r = ctl(*argv)
        assert r.returncode == 2, (argv, r.stderr)
        assert r.stderr.startswith("dexactl: " + says), (argv, r.stderr)
        assert "dexactl -h" in r.stderr
    assert peer.requests == []


def test_pretty_output(peer):
    r = ctl("-P", "fulldumpcli")
    assert (r.returncode, r.stdout) == (0, '{\n\t"hs":\t[]\n}\n'), r.stderr
    # A text result that holds JSON (a dump) is shown as that JSON; other
    # texts as they are.
    r = ctl("-P", "json")
    assert (r.returncode, r.stdout) == (0, '{\n\t"a":\t[1, 2]\n}\n'), r.stderr
    r = ctl("-P", "dumpcli")
    assert (r.returncode, r.stdout) == (0, "ok dumpcli\n")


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
