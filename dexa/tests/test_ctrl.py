"""dexa's control server driven over its JSON-RPC port by a python client,
against the real daemon inside the namespace runner: every command with its
parameters and replies, broken requests, the framing of requests split over
reads or sent together, the allowed folders of the file commands, the
listen address, stop and a port in use."""
import json
import os
import socket
import subprocess
import time

import pytest

import fwtest
import fwtest.daemon
from fwtest import build_path
from fwtest.jsonrpc_peer import JsonRpcClient

DEXACTL = build_path("platform", "dexactl", "dexactl")
PORT = 34600


class Client(JsonRpcClient):
    def __init__(self, port=PORT, host="127.0.0.1"):
        super().__init__(port, host, timeout=10)


def result(rep):
    assert "error" not in rep, rep
    return rep["result"]


def error(rep):
    assert "result" not in rep, rep
    return rep["error"]["code"], rep["error"]["message"]


class Daemon(fwtest.daemon.Dexa):
    def __init__(self, tmp_path, extra_ini="", args=(), preexec_fn=None):
        super().__init__(tmp_path, PORT, extra=extra_ini, run="/run", args=args,
                         preexec_fn=preexec_fn)


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    d.wait_port()
    yield d
    d.finish()


@pytest.fixture
def client(daemon):
    c = Client()
    yield c
    c.close()


MAC1 = "02:00:00:00:00:01"


def dumpcli(client):
    return json.loads(result(client.call("dumpcli")))


def test_settings_table(client):
    cases = [
        ("debuglevel", "7", None, "Success set debuglevel to 7"),
        ("debuglevel", "8", -32602, "Invalid debuglevel"),
        ("debuglevel", "-1", -32602, "Invalid debuglevel"),
        ("debuglevel", "3x", -32602, "Invalid debuglevel"),
        ("debuglevel", None, -32602, "Failed to get debuglevel parameter"),
        ("filterwan", "1", None, "Success set filter_wan to 1"),
        ("filterwan", "0", None, "Success set filter_wan to 0"),
        ("filterwan", "2", -32602, "Invalid filter_wan state"),
        ("filterwan", "1a", -32602, "Invalid filter_wan state"),
        ("filterwan", None, -32602, "Invalid filter_wan state parameter"),
        ("wanset", "eth1,ppp0", None, "Success set WAN interfaces to eth1,ppp0"),
        ("wanset", "", -32603, "Failed to set WAN interfaces"),
        ("wanset", None, -32602, "Invalid WAN interface parameter"),
        ("rescanitf", None, None, "Success resync interfaces"),
        ("lanset", "192.168.1.1/24", None, "Success set LAN interfaces to 192.168.1.1/24"),
        ("lanset", None, -32602, "Invalid LAN interface parameter"),
        ("scan", "192.168.1.9", None, "Scan initiated with argument: 192.168.1.9"),
        ("scan", "fe80::1", None, "Scan initiated with argument: fe80::1"),
        ("scan", "no\"addr", -32603, "Failed to perform scan on IP: no\"addr"),
        ("scan", None, -32602, "Invalid argument for scan command"),
        ("export", None, -32602, "Invalid export file path"),
        ("export", "", -32602, "Invalid export file path"),
        ("connect", None, -32602, "Invalid data for connect command"),
        ("connect", "", -32602, "Trigger nic event with no arguments!"),
        ("connect", MAC1, -32603, "Failed to trigger event 0 with error code: -1"),
        ("disconnect", None, -32602, "Invalid data for disconnect command"),
        ("delete", None, -32602, "Invalid argument for delete command"),
        ("delete", "abc", None, "Successfully deleted host with data: abc"),
        ("uaimport", None, -32602, "Invalid data for uaimport"),
        ("uaimport", "", -32602, "Invalid data for import"),
        ("uaimport", "x whatever", -32602, "Invalid import data type [x]"),
        ("hostorimport", None, -32602, "Invalid data for hostorimport"),
        ("dhcpimport", None, -32602, "Invalid data for dhcpimport"),
        ("dhcpimport", "j{}", -32603, "Import data type 2, 3 failed with error code: -1"),
        ("mnlimport", None, -32602, "Invalid data for mnlimport"),
        ("hostorimport", "d not json", -32603, "Import data type 1, 2 failed with error code: -1"),
    ]
    for method, param, code, text in cases:
        rep = client.call(method, param)
        if code is None:
            assert result(rep) == text, (method, param, rep)
        else:
            assert error(rep) == (code, text), (method, param, rep)
    showconf = result(client.call("showconf"))
    assert "  Debug level: 7\n" in showconf
    assert "  WAN 1: eth1\n  WAN 2: ppp0\n" in showconf
    assert "192.168.1.1" in result(client.call("dumpitf"))


def test_wrong_types_and_broken_requests(client):
    # A parameter that is not a string counts as missing.
    assert error(client.call("debuglevel", 5)) == (-32602, "Failed to get debuglevel parameter")
    assert error(client.call("lanset", ["a"])) == (-32602, "Invalid LAN interface parameter")
    assert error(client.call("connect", {"m": MAC1})) == (-32602,
                                                         "Invalid data for connect command")
    assert error(client.call("nosuch"))[0] == -32601
    client.send_raw('{"id":1,"method":5}')
    assert error(client.reply())[0] == -32600
    client.send_raw('{"id":1,"method":"dumpcli",}')
    assert error(client.reply())[0] == -32700
    # The server still answers on the same connection.
    assert result(client.call("debuglevel", "6")) == "Success set debuglevel to 6"


def test_requests_split_and_merged(client):
    req = json.dumps({"id": 7, "method": "debuglevel", "params": "5"})
    client.send_raw(req[:10])
    # The first part read on its own before the rest is sent.
    assert fwtest.wait_for(lambda: fwtest.daemon.taken_in(PORT, 1), 30)
    client.send_raw(req[10:])
    rep = client.reply()
    assert rep["id"] == 7 and rep["result"] == "Success set debuglevel to 5"
    two = (json.dumps({"id": 8, "method": "filterwan", "params": "1"}) +
           json.dumps({"id": 9, "method": "filterwan", "params": "0"}))
    client.send_raw(two)
    a, b = client.reply(), client.reply()
    assert (a["id"], a["result"]) == (8, "Success set filter_wan to 1")
    assert (b["id"], b["result"]) == (9, "Success set filter_wan to 0")


def test_parameters_stay_text_in_replies(client):
    hostile = 'a"b\\c %s %d %n \n' + "\u00e9"
    rep = client.call("wanset", hostile)
    assert result(rep) == "Success set WAN interfaces to " + hostile
    rep = client.call("delete", hostile)
    assert result(rep) == "Successfully deleted host with data: " + hostile


def test_imports_events_and_delete(client, daemon):
    dhcp = {"m": MAC1, "v4": "192.168.1.10", "h": "office-pc", "lt": int(time.time())}
    assert result(client.call("dhcpimport", "d " + json.dumps(dhcp))) == "Import successful"
    assert result(client.call("dhcpimport", "d" + json.dumps(
        {"m": "02:00:00:00:00:02", "v4": "192.168.1.11"}))) == "Import successful"
    mnl = {"mac": "02:00:00:00:00:03", "ip": "192.168.1.12", "hn": "printer"}
    assert result(client.call("mnlimport", "d " + json.dumps(mnl))) == "Import successful"
    text = result(client.call("dumpnic"))
    for mac in (MAC1, "02:00:00:00:00:02", "02:00:00:00:00:03"):
        assert mac in text
    # A connect, then a disconnect deleting the NIC: success, not -32603.
    assert result(client.call("connect", "02:00:00:00:00:04,192.168.1.14")) == \
        "Event 0 triggered for 02:00:00:00:00:04,192.168.1.14 successfully"
    assert "02:00:00:00:00:04" in result(client.call("dumpnic"))
    assert result(client.call("disconnect", "02:00:00:00:00:04,192.168.1.14")) == \
        "Event 1 triggered for 02:00:00:00:00:04,192.168.1.14 successfully"
    assert "02:00:00:00:00:04" not in result(client.call("dumpnic"))
    # A disconnect of nothing known is handled too.
    assert result(client.call("disconnect", "192.168.1.99"))
    # delete by MAC.
    assert result(client.call("delete", MAC1)) == \
        "Successfully deleted host with data: " + MAC1
    assert MAC1 not in result(client.call("dumpnic"))
    # delete all (any case).
    assert result(client.call("delete", "ALL")) == "Successfully deleted host with data: ALL"
    assert "02:00:00:00:00:03" not in result(client.call("dumpnic"))
    assert "02:00:00:00:00:02" not in result(client.call("dumpcli"))


def test_ua_and_hostor_imports(client, daemon):
    ua = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0.0.0 Safari/537.36")
    line = "[%d] 192.168.1.20, 02:00:00:00:00:20, %s" % (int(time.time()), ua)
    assert result(client.call("uaimport", "d " + line)) == "Import successful"
    assert "02:00:00:00:00:20" in result(client.call("dumpnic"))
    j = {"m": "02:00:00:00:00:21", "ua": ua, "v4": "192.168.1.21"}
    assert result(client.call("uaimport", "j " + json.dumps(j))) == "Import successful"
    assert "02:00:00:00:00:21" in result(client.call("dumpnic"))
    assert error(client.call("uaimport", "j " + json.dumps({"m": "x", "ua": ua}))) == \
        (-32603, "Import data type 0, 3 failed with error code: -1")
    doc = {"gns": [["192.168.1.30", "nas-box", 0, 0, "02:00:00:00:00:30"],
                   ["127.0.0.1", "lo", 0, 0, "02:00:00:00:00:31"],
                   ["192.168.1.32", "tv", 0, 0, "02:00:00:00:00:32"]],
           "srvs": [{"ver": "IPv4", "ip": "192.168.1.33", "host": "cam",
                     "service": "_http._tcp", "ty": "x"}]}
    assert result(client.call("hostorimport", "d " + json.dumps(doc))) == "Import successful"
    text = result(client.call("fulldumpcli"))
    assert "nas-box" in text and "tv" in text and "02:00:00:00:00:31" not in text
    nics = result(client.call("dumpnic"))
    assert "192.168.1.33" in nics and "_http._tcp" in nics


def test_file_commands_stay_in_dexa_folders(client, daemon, tmp_path):
    inside = tmp_path / "out" / "cli.json"
    assert result(client.call("export", str(inside))) == "Dump to file %s done" % inside
    assert json.loads(inside.read_text())["hc"] == 0
    dump = tmp_path / "itf.txt"
    assert result(client.call("dumpitf", str(dump))) == "Dump to file %s done" % dump
    assert "192.168.1.1" in dump.read_text()
    data = tmp_path / "dhcp.json"
    data.write_text(json.dumps({"m": MAC1, "v4": "192.168.1.10"}))
    assert result(client.call("dhcpimport", "f" + str(data))) == "Import successful"
    outside = ["/etc/dexa-evil.json", "/root/x", str(tmp_path / ".." / "x"), "relative.json",
               "/", str(tmp_path / "out") + "/"]
    for path in outside:
        for method in ("export", "dumpcli"):
            code, _ = error(client.call(method, path))
            assert code == -32602, (method, path)
        code, _ = error(client.call("dhcpimport", "f " + path))
        assert code == -32603, path
        assert not os.path.exists("/etc/dexa-evil.json")
    # A symbolic link out of the folder is refused too.
    os.symlink("/etc", str(tmp_path / "etc-link"))
    assert error(client.call("export", str(tmp_path / "etc-link" / "x.json")))[0] == -32602
    assert error(client.call("dhcpimport", "f " + str(tmp_path / "etc-link" / "passwd")))[0] \
        == -32603


def test_inline_dump_limit(client, tmp_path):
    # Fill the store until the client view passes 8192 bytes.
    n = 0
    while "result" in client.call("fulldumpcli") and n < 400:
        batch = [{"m": "02:00:00:01:%02X:%02X" % (n // 256, n % 256),
                  "v4": "192.168.1.%d" % (2 + n % 200), "h": "host-%d" % n}
                 for n in range(n, n + 10)]
        assert result(client.call("dhcpimport", "d " + json.dumps(batch))) == "Import successful"
        n += 10
    code, msg = error(client.call("fulldumpcli"))
    assert code == -32603
    assert msg.endswith("exceeds maximum size 8192 bytes, please use -f <filepath> dumping "
                        "data to file")
    size = int(msg.split()[2])
    assert size > 8192
    # The same dump to a file is whole.
    path = tmp_path / "full.json"
    assert result(client.call("fulldumpcli", str(path))) == "Dump to file %s done" % path
    assert len(path.read_bytes()) == size
    json.loads(path.read_text())


def test_stop_ends_daemon(tmp_path):
    d = Daemon(tmp_path)
    d.wait_port()
    c = Client()
    rep = c.call("stop")
    assert rep == {"jsonrpc": "2.0", "id": 1, "result": None} or rep.get("result", 1) is None
    assert d.p.wait(timeout=10) == 0
    err = d.finish()
    assert "Exit handler called" in err and "Exited, code = 0" in err
    assert not os.path.exists("/run/dexa.pid")


def test_port_in_use_fails(tmp_path):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen()
    try:
        d = Daemon(tmp_path)
        rc = d.p.wait(timeout=15)
        err = d.finish()
    finally:
        s.close()
    assert rc != 0
    assert "Failed to start RPC server on tcp://127.0.0.1:%d" % PORT in err
    assert not os.path.exists("/run/dexa.pid")


def test_listens_on_loopback_only_by_default(tmp_path):
    subprocess.run(["ip", "link", "add", "d5br", "type", "bridge"], check=True)
    subprocess.run(["ip", "addr", "add", "10.9.9.1/24", "dev", "d5br"], check=True)
    subprocess.run(["ip", "link", "set", "d5br", "up"], check=True)
    try:
        d = Daemon(tmp_path)
        d.wait_port()
        with pytest.raises(OSError):
            socket.create_connection(("10.9.9.1", PORT), timeout=2)
        d.finish()
        d = Daemon(tmp_path, "ctl_addr = 0.0.0.0\n")
        d.wait_port(host="10.9.9.1")
        c = Client(host="10.9.9.1")
        assert result(c.call("debuglevel", "6")) == "Success set debuglevel to 6"
        c.close()
        d.finish()
    finally:
        subprocess.run(["ip", "link", "del", "d5br"])
