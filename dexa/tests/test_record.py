"""Record mode and the client-list file, with the real programs inside the
namespace runner: a recording replayed through the real dexactl into a
JSON-RPC peer standing in for the control port, and the daemon's own use of
-R, -C and dexa:keep_cli at start-up and exit."""
import glob
import json
import os
import signal
import subprocess
import time

import pytest

from fwtest import build_path, wait_for
from fwtest.daemon import DEXA, run_dexa as run_daemon
from fwtest.jsonrpc_peer import JsonRpcPeer

PROBE = build_path("dexa", "tests", "dexa_record_probe")
DEXACTL = build_path("platform", "dexactl", "dexactl")

HOSTILE = "a'b\"c $(touch /tmp/pwned) `touch /tmp/pwned`\nnext; rm -rf /tmp/x"


@pytest.fixture
def peer():
    p = JsonRpcPeer()
    yield p
    p.close()


def record(tmp_dir, lines):
    r = subprocess.run([PROBE, tmp_dir, os.path.dirname(DEXACTL)], input="\n".join(lines) + "\n",
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_recording_replays_through_dexactl(tmp_path, peer):
    dhcp = {"m": "02:00:00:00:00:01", "v4": "192.168.1.10", "h": HOSTILE, "p4": [1, 3, 6]}
    mnl = {"ip": "192.168.1.11", "hn": ["it's", "$(id)"], "os": "Linux"}
    script = record(str(tmp_path), [
        "dhcp " + json.dumps(dhcp),
        "mnl " + json.dumps(mnl),
        "connect 02:00:00:00:00:02 192.168.1.12 -",
        "disconnect 02:00:00:00:00:02 192.168.1.12 2001:db8::12",
    ])
    assert script.startswith(str(tmp_path) + "/dexa_record/dexdb_")
    text = open(script).read()
    assert text.endswith("# End of record\n")
    assert "DEXACTL='%s'\n" % DEXACTL in text

    r = subprocess.run(["sh", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("Import successful") == 4
    assert [q["method"] for q in peer.requests] == ["dhcpimport", "mnlimport", "connect",
                                                   "disconnect"]
    # The documents arrive as data, exactly as recorded.
    docs = sorted(glob.glob(str(tmp_path / "dexa_record" / "*.json")))
    assert len(docs) == 2
    by_type = {os.path.basename(d).split("_")[0]: open(d).read() for d in docs}
    assert peer.requests[0]["params"] == "d " + by_type["dhcp"]
    assert peer.requests[1]["params"] == "d " + by_type["mnl"]
    assert json.loads(peer.requests[0]["params"][2:]) == dhcp
    assert json.loads(peer.requests[0]["params"][2:])["h"] == HOSTILE
    assert json.loads(peer.requests[1]["params"][2:]) == mnl
    assert peer.requests[2]["params"] == "02:00:00:00:00:02,192.168.1.12"
    assert peer.requests[3]["params"] == "02:00:00:00:00:02,192.168.1.12,2001:db8::12"
    assert not os.path.exists("/tmp/pwned")


def test_daemon_records_with_R(tmp_path):
    ini = tmp_path / "dexa.ini"
    ini.write_text("[fs]\ntmp = %s\n[dexa]\nwan = eth0\n" % tmp_path)
    p = subprocess.Popen([DEXA, "-F", "-T", "-R", "-c", str(ini)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        scripts = wait_for(lambda: glob.glob(str(tmp_path / "dexa_record" / "dexdb_*.record.sh")))
        assert scripts, "no record script"
        assert wait_for(lambda: "DEXACTL=" in open(scripts[0]).read())
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
    assert p.returncode == 0, err
    assert "Init record" in err
    text = open(scripts[0]).read()
    assert text.startswith("#!/bin/sh\n")
    assert "DEXACTL='%s/dexactl'\n\n" % os.path.dirname(DEXA) in text
    assert text.endswith("\n\n# End of record\n")


CLIENT_LIST = {
    "rs": {"1": [1, 2]},
    "hs": {"hosts": [{"id": 1, "hn": ["office-pc"], "devcat": 7, "osfamily": 1}],
           "host_id_seq": 4},
    "ns": {"nics": [{"id": 1, "mac": "02:00:00:00:00:01", "ip": "192.168.1.2"},
                    {"id": 2, "mac": "02:00:00:00:00:02", "ip6": "2001:db8::2"}],
           "nic_id_seq": 9},
    "hc": 1, "nc": 2, "ct": 1700000000, "lt": 1700000100,
}


def test_client_list_kept_across_a_restart(tmp_path):
    path = tmp_path / "lists" / "clients.json"
    path.parent.mkdir()
    path.write_text(json.dumps(CLIENT_LIST, indent=2))
    ini = tmp_path / "dexa.ini"
    # The client expiry routine (by default every second from a second after
    # the start) marks every address not seen since offline: here it first
    # runs after an hour, so the store dexa writes back is the one it read
    # however long it ran.
    ini.write_text("[dexa]\nwan = eth0\nkeep_cli = yes\nclilist_file = %s\n"
                   "clis_modify_interval = 3600\nnics_expired_time = 3600\n" % path)
    err = run_daemon(ini, during=lambda: time.sleep(1.5))
    assert "Fail to import" not in err
    # Written back at exit: the same store, in the file's own form.
    text = path.read_text()
    assert "\n" not in text and " " not in text
    assert json.loads(text) == CLIENT_LIST
    assert list(json.loads(text)) == ["rs", "hs", "ns", "hc", "nc", "ct", "lt"]
    # -C names the file over the INI; without keep_cli nothing is written.
    other = tmp_path / "other.json"
    other.write_text(json.dumps(CLIENT_LIST))
    ini.write_text("[dexa]\nwan = eth0\nclilist_file = %s\n" % path)
    path.unlink()
    err = run_daemon(ini, "-C", str(other))
    assert "Fail to import" not in err
    assert not path.exists()


def test_bad_client_list_is_reported(tmp_path):
    path = tmp_path / "clients.json"
    bad = dict(CLIENT_LIST)
    del bad["lt"]
    path.write_text(json.dumps(bad))
    ini = tmp_path / "dexa.ini"
    ini.write_text("[dexa]\nwan = eth0\n")
    err = run_daemon(ini, "-C", str(path))
    assert "Fail to import the client list %s" % path in err
    assert json.loads(path.read_text()) == bad  # not touched without keep_cli


def test_bad_client_list_not_saved_over_with_keep_cli(tmp_path):
    # A list that fails to load leaves the store empty: the exit path must
    # not write that empty store over the file.
    path = tmp_path / "clients.json"
    bad = dict(CLIENT_LIST)
    del bad["lt"]
    text = json.dumps(bad)
    path.write_text(text)
    ini = tmp_path / "dexa.ini"
    ini.write_text("[dexa]\nwan = eth0\nkeep_cli = yes\nclilist_file = %s\n" % path)
    err = run_daemon(ini)
    assert "Fail to import the client list %s" % path in err
    assert "was not loaded, not saved over" in err
    assert path.read_text() == text
    # A missing file is made at exit.
    path.unlink()
    err = run_daemon(ini)
    assert json.loads(path.read_text())["hc"] == 0
