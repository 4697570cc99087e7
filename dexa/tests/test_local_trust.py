"""A local user who is not root against dexa, inside the namespace runner:
clients of the control port running as nobody (65534), and links, files
and folders planted by nobody where dexa writes its dumps, log and record.
dexa runs as root, as on the router."""
import glob
import json
import os
import stat
import subprocess
import time

import pytest

import test_ctrl as base
from fwtest import run_as, wait_for
from fwtest.daemon import run_dexa
from fwtest.jsonrpc_peer import jsonrpc_call

PORT = base.PORT
NOBODY = 65534
SECRET = "root's secret\n"


def as_nobody(*argv, **kw):
    return run_as(NOBODY, *argv, timeout=20, **kw)


def call_as_nobody(method, params=None, host="127.0.0.1"):
    return jsonrpc_call(PORT, method, params, host=host, timeout=10, user=NOBODY)


def victim(path="/run/victim"):
    with open(path, "w") as f:
        f.write(SECRET)
    os.chmod(path, 0o600)
    return path


def intact(path):
    st = os.lstat(path)
    with open(path) as f:
        return f.read() == SECRET and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0


DENIED = "Permission denied: %s is taken only from root or dexa's user"


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_only_root_may_stop_or_have_files_written_and_read(tmp_path, addr):
    v = victim()
    d = base.Daemon(tmp_path, "ctl_addr = %s\n" % addr)
    try:
        if addr == "::1":
            assert wait_for(lambda: subprocess.run(
                ["ss", "-Htln", "sport = :%d" % PORT], capture_output=True,
                text=True).stdout.strip())
        else:
            d.wait_port()
        cases = [
            ("stop", None),
            ("showconf", v),
            ("dumpcli", "/tmp/nobody-dump.json"),
            ("export", "/tmp/nobody-export.json"),
            ("dhcpimport", "f " + v),
        ]
        for method, params in cases:
            rep = call_as_nobody(method, params, host=addr)
            assert rep.get("error") == {"code": -32603, "message": DENIED % method}, (method, rep)
        assert d.p.poll() is None
        assert intact(v)
        assert not glob.glob("/tmp/nobody-*")
        # What writes nothing and stops nothing stays open to every local user.
        rep = call_as_nobody("dumpcli", host=addr)
        assert "result" in rep and json.loads(rep["result"]) is not None
        assert call_as_nobody("debuglevel", "6", host=addr)["result"] == \
            "Success set debuglevel to 6"
        # Root is served.
        c = base.Client(host=addr)
        assert base.result(c.call("showconf", "/run/dexa-conf.txt")) == \
            "Dump to file /run/dexa-conf.txt done"
        assert "Controller port: %d" % PORT in open("/run/dexa-conf.txt").read()
        assert c.call("stop").get("result", 1) is None
        assert d.p.wait(timeout=10) == 0
    finally:
        d.finish()
        for p in ("/run/victim", "/run/dexa-conf.txt"):
            if os.path.exists(p):
                os.unlink(p)


PLANT = {
    "/tmp/planted-file": "open(p, 'w').write('nobody\\'s\\n')",
    "/tmp/planted-link": "os.symlink('/run/victim', p)",
    "/tmp/planted-dir/x.json": "os.mkdir(os.path.dirname(p)); os.chmod(os.path.dirname(p), 0o777)",
}


def test_files_of_others_are_never_replaced(tmp_path):
    v = victim()
    # The folders dexa may write to include fs:tmp; here it is /tmp itself.
    d = base.Daemon(tmp_path, "[fs]\ntmp = /tmp\n")
    try:
        d.wait_port()
        for path, code in PLANT.items():
            plant_as_nobody("p = %r\n%s\n" % (path, code))
        c = base.Client()
        for path in PLANT:
            for method in ("dumpcli", "export"):
                code, msg = base.error(c.call(method, path))
                assert (code, msg) == (-32603, "Failed to open file %s" % path), (method, path)
        assert open("/tmp/planted-file").read() == "nobody's\n"
        assert os.stat("/tmp/planted-file").st_uid == NOBODY
        assert os.readlink("/tmp/planted-link") == v and intact(v)
        assert os.listdir("/tmp/planted-dir") == []
        # nobody's file is not read either.
        assert base.error(c.call("dhcpimport", "f /tmp/planted-file"))[0] == -32603
        # Root's own file in /tmp is replaced, and a new one is made.
        for path in ("/tmp/dexa-dump.json", "/tmp/dexa-dump.json", "/tmp/dexa-new.json"):
            assert base.result(c.call("dumpcli", path)) == "Dump to file %s done" % path
            assert os.stat(path).st_uid == 0
        c.close()
    finally:
        d.finish()
        for p in ("/run/victim", "/tmp/planted-file", "/tmp/planted-link", "/tmp/dexa-dump.json",
                  "/tmp/dexa-new.json"):
            if os.path.lexists(p):
                os.unlink(p)
        subprocess.run(["rm", "-rf", "/tmp/planted-dir"])


def run_daemon(tmp_dir, *args, during=None):
    """dexa with fs:tmp at tmp_dir and args, stopped once it listens."""
    ini = "/run/dexa-trust.ini"
    with open(ini, "w") as f:
        f.write("[fs]\ntmp = %s\n[dexa]\nwan = eth0\nctl_port = %d\n" % (tmp_dir, PORT))
    return run_dexa(ini, *args, during=during)


def plant_as_nobody(code):
    r = as_nobody("/usr/bin/python3", "-c", "import os, time\n" + code, cwd="/")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("plant, folder_mode", [
    ("os.symlink('/run/victim', '/tmp/logs/dexa.log')", 0o1777),  # a link
    ("open('/tmp/logs/dexa.log', 'w').write('nobody\\n')", 0o1777),  # nobody's file
    ("", 0o777),  # a folder anyone may change
])
def test_log_only_in_a_folder_of_its_own_and_never_through_a_link(plant, folder_mode):
    v = victim()
    os.mkdir("/tmp/logs")
    os.chmod("/tmp/logs", folder_mode)
    try:
        if plant:
            plant_as_nobody(plant)
        before = open("/tmp/logs/dexa.log").read() if os.path.isfile("/tmp/logs/dexa.log") \
            else None
        err = run_daemon("/tmp/logs", "-l")
        assert "Fail to open log file /tmp/logs/dexa.log" in err
        assert intact(v)
        if before is not None and not os.path.islink("/tmp/logs/dexa.log"):
            assert open("/tmp/logs/dexa.log").read() == before
        if not plant:
            assert not os.path.exists("/tmp/logs/dexa.log")
    finally:
        subprocess.run(["rm", "-rf", "/tmp/logs", "/run/victim"])


def test_log_in_a_sticky_folder_when_nothing_is_planted():
    os.mkdir("/tmp/logs")
    os.chmod("/tmp/logs", 0o1777)
    try:
        err = run_daemon("/tmp/logs", "-l")
        assert "Fail to open log file" not in err
        st = os.lstat("/tmp/logs/dexa.log")
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0
        assert "Exit handler called" in open("/tmp/logs/dexa.log").read()
    finally:
        subprocess.run(["rm", "-rf", "/tmp/logs"])


def test_record_only_in_a_folder_of_its_own():
    v = victim()
    try:
        # nobody makes the record folder, open to all, with links at the
        # names the next seconds' scripts would get.
        plant_as_nobody(
            "os.mkdir('/tmp/dexa_record'); os.chmod('/tmp/dexa_record', 0o777)\n"
            "now = time.time()\n"
            "for i in range(-2, 30):\n"
            "    t = time.strftime('%Y%m%d%H%M%S', time.localtime(now + i))\n"
            "    os.symlink('/run/victim', '/tmp/dexa_record/dexdb_%s.record.sh' % t)\n")
        err = run_daemon("/tmp", "-R")
        assert "Fail to create directory /tmp/dexa_record for record file, end" in err
        assert intact(v)
        assert all(os.path.islink(p) for p in glob.glob("/tmp/dexa_record/*"))
        # A folder of dexa's own: made 0700, the script in it.
        subprocess.run(["rm", "-rf", "/tmp/dexa_record"], check=True)
        err = run_daemon("/tmp", "-R")
        st = os.lstat("/tmp/dexa_record")
        assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == 0
        scripts = glob.glob("/tmp/dexa_record/dexdb_*.record.sh")
        assert len(scripts) == 1 and open(scripts[0]).read().endswith("# End of record\n")
    finally:
        subprocess.run(["rm", "-rf", "/tmp/dexa_record", "/run/victim"])
