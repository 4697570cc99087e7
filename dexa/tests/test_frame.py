"""dexa as a process inside the namespace runner: command line, configuration
files, the single-instance check, the pid file, daemon start and the exit
path. The namespace has its own /run, /tmp and processes."""
import datetime
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from fwtest import build_path, sh, wait_for
from fwtest.daemon import alive

DEXA = build_path("dexa", "dexa")
CONF_PROBE = build_path("dexa", "tests", "dexa_conf_probe")
VERSION = "DEXA version 0.2.4.2.7503423\n"
USAGE = ("Usage: dexa [options]\n\n"
         "  -c <path>   Use configuration file\n"
         "  -C <path>   Initial with existed client list\n"
         "  -F          Run foreground\n"
         "  -d <level>  Set debug level (0-7)\n"
         "  -l          Write messages to syslog as well\n"
         "  -h          Show this help\n"
         "  -v          Show version\n"
         "  -T          Run as testing mode (no routine)\n\n\n")


def run(*argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=20, **kw)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def read_pidfile(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") and text.strip().isdigit() else None


@pytest.fixture
def ini(tmp_path):
    return write(str(tmp_path / "dexa.ini"), "[dexa]\nwan = eth0\n")


def dexa_pids():
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/comm") as f:
                    if f.read() == "dexa\n":
                        pids.append(int(name))
            except OSError:
                pass
    return pids


@pytest.fixture(autouse=True)
def clean_run():
    yield
    # A failed test may leave its daemon behind (this namespace's own).
    for pid in dexa_pids():
        os.kill(pid, signal.SIGKILL)
    for name in ("dexa.pid", "dexa.sock"):
        try:
            os.unlink(f"/run/{name}")
        except FileNotFoundError:
            pass


def test_version_and_help():
    r = run(DEXA, "-v")
    assert (r.returncode, r.stdout) == (1, VERSION)
    for args in (["-h"], ["-s", "x"], ["-q"], ["-F", "-h"]):
        r = run(DEXA, *args)
        assert (r.returncode, r.stdout) == (1, USAGE), args
        # The usage alone: no log line of the start-up before it.
        assert r.stderr == "", (args, r.stderr)


@pytest.mark.parametrize("level,message", [
    ("9", "Debug level out of range: 9 (valid range: 0-7)"),
    ("-1", "Debug level out of range: -1 (valid range: 0-7)"),
    ("99999999999", "Debug level is not a number: 99999999999"),
    ("3x", "Debug level is not a number: 3x"),
])
def test_bad_debug_level(level, message, ini):
    r = run(DEXA, "-F", "-c", ini, "-d", level)
    assert r.returncode == 1
    assert message in r.stderr
    if level in ("9", "-1"):
        assert f"Could not set debuglevel to {level}" in r.stderr
    assert not os.path.exists("/run/dexa.pid")


def test_unreadable_config_file(tmp_path):
    missing = str(tmp_path / "missing.ini")
    r = run(DEXA, "-F", "-c", missing)
    assert r.returncode == 1
    assert f"Fail to read configuration file {missing}, exit" in r.stderr
    broken = write(str(tmp_path / "broken.ini"), "[dexa\nwan = eth0\n")
    r = run(DEXA, "-F", "-c", broken)
    assert r.returncode == 1
    assert f"Fail to read configuration file {broken}, exit" in r.stderr
    assert not os.path.exists("/run/dexa.pid")


def test_incomplete_config(tmp_path):
    ini = write(str(tmp_path / "d.ini"), "[dexa]\nwan = ,\n")
    r = run(DEXA, "-F", "-c", ini)
    assert r.returncode == 1
    assert "WAN interfaces is not set" in r.stderr
    assert "Configuration is not complete, exit" in r.stderr


def start_foreground(*args):
    p = subprocess.Popen([DEXA, "-F", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    pid = wait_for(lambda: read_pidfile("/run/dexa.pid"))
    if pid != p.pid:
        p.kill()
        out, err = p.communicate()
        pytest.fail(f"no pid file for {p.pid}: {pid}\n{err}")
    return p


def test_single_instance_pidfile_and_sigterm(ini):
    p = start_foreground("-T", "-c", ini)
    try:
        with open(f"/proc/{p.pid}/comm") as f:
            assert f.read() == "dexa\n"
        second = run(DEXA, "-F", "-T", "-c", ini)
        assert second.returncode == 255  # main returns -1
        assert f"Service already exists (pid: {p.pid}), exit" in second.stderr
        assert read_pidfile("/run/dexa.pid") == p.pid  # untouched
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
    assert p.returncode == 0
    lines = err.splitlines()
    exit_lines = [l for l in lines if "Exited, code = 0" in l]
    assert len(exit_lines) == 1, err
    assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d dexa\[%d\] INFO main\.cpp:\d+ " % p.pid,
                    exit_lines[0])
    assert sum("Exit handler called" in l for l in lines) == 1
    assert "Starting main service" in err
    assert not os.path.exists("/run/dexa.pid")


def test_sigint_ends_like_sigterm(ini):
    p = start_foreground("-T", "-c", ini)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    assert p.returncode == 0
    assert "Exited, code = 0" in err
    assert not os.path.exists("/run/dexa.pid")


def test_sighup_ends_through_the_exit_path_and_sigpipe_is_ignored(ini):
    p = start_foreground("-T", "-c", ini)
    try:
        p.send_signal(signal.SIGPIPE)
        time.sleep(0.5)
        assert p.poll() is None, "SIGPIPE ended the daemon"
        assert read_pidfile("/run/dexa.pid") == p.pid
        p.send_signal(signal.SIGHUP)
        out, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert p.returncode == 0, err
    assert sum("Exit handler called" in l for l in err.splitlines()) == 1
    assert "Exited, code = 0" in err
    assert not os.path.exists("/run/dexa.pid")


def test_staged_image_starts_without_options(tmp_path):
    # The image as the build stages it: dexa finds its default configuration
    # beside itself and starts with nothing on the command line.
    root = tmp_path / "root"
    env = dict(os.environ, DESTDIR=str(root))
    sh("cmake", "--install", build_path(), "--prefix", "/", env=env, capture_output=True)
    # The router's own libraries (the stand-ins of this build) laid beside it.
    sh("cmake", "--install", build_path(), "--prefix", "/", "--component", "standins", env=env,
       capture_output=True)
    prog = root / "usr" / "sbin" / "dexa"
    ini = root / "usr" / "etc" / "dexa.ini"
    assert prog.exists() and ini.exists()
    for name in ("dexdb.pdb", "dexdb.adb"):
        assert (root / "share" / name).stat().st_size > 0, name
    # The image's libraries are in its usr/lib, a folder the router searches.
    env = dict(os.environ, LD_LIBRARY_PATH=str(root / "usr" / "lib"))
    p = subprocess.Popen([str(prog), "-F", "-T"], stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert wait_for(lambda: read_pidfile("/run/dexa.pid") == p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
    assert f"Success load INI file {root}/usr/sbin/../etc/dexa.ini" in err
    assert p.returncode == 0, err


def test_daemon_mode_pidfile_and_log(tmp_path):
    ini = write(str(tmp_path / "dexa.ini"),
                "[fs]\nrun = /run/dexa-test\ntmp = %s\n[dexa]\nwrite_log = yes\n" % tmp_path)
    os.makedirs("/run/dexa-test", exist_ok=True)
    pidfile = "/run/dexa-test/dexa.pid"
    r = run(DEXA, "-T", "-c", ini)
    # The starting process ends once the daemon has written its pid file.
    assert r.returncode == 0, r.stderr
    pid = read_pidfile(pidfile)
    assert pid and alive(pid)
    with open(f"/proc/{pid}/comm") as f:
        assert f.read() == "dexa\n"
    # A new session, away from the starter's.
    assert os.getsid(pid) == pid
    log = tmp_path / "dexa.log"
    assert wait_for(log.exists)
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not alive(pid))
    text = log.read_text()
    assert "Exit handler called" in text
    assert f"dexa[{pid}] INFO main.cpp" in text and "Exited, code = 0" in text
    assert not os.path.exists(pidfile)


def test_default_search_beside_the_program(tmp_path):
    # The work directory is the program's folder: dexa.ini found there.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    prog = str(bindir / "dexa")
    shutil.copy(DEXA, prog)
    write(str(bindir / "dexa.ini"), "[fs]\nrun = /run/beside\n")
    os.makedirs("/run/beside", exist_ok=True)
    p = subprocess.Popen([prog, "-F", "-T"], stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: read_pidfile("/run/beside/dexa.pid") == p.pid)
    finally:
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
    assert f"Success load INI file {bindir}/dexa.ini" in err
    assert p.returncode == 0
    # Without any file the search fails.
    os.unlink(bindir / "dexa.ini")
    r = run(prog, "-F", "-T")
    assert r.returncode == 1
    assert "Could not find configuration file in any of the expected locations." in r.stderr
    assert "No valid configuration file found, exit" in r.stderr


CONF_TEXT = """\
  Work directory: "{bindir}"
  INI file: "{bindir}/../etc/dexa.ini"
  Controller port: 34567
  Keep clients: Yes
  Client list file: "/jffs/clients.json"
  Record mode: Yes
  Write log: No
  Daemon: No
  Test mode: No
  Debug level: 3
  WAN interfaces count: 2
  WAN 1: eth1
  WAN 2: ppp0
  LAN interface auto: Yes
  LAN interface string: ""
  Filter data from WAN: No
  Client modify interval: 0
  NICs expired time: 0

  HOSTOR path: "/usr/sbin/hostor"
  HOSTOR check interval: 600
  HOSTOR renew interval: 3600
  HOSTOR execution timeout: 10

  KEEL MAC cache path: "/proc/keel/mac_info"
  KEEL MAC control path: "/proc/keel/mac_ctrl"
  KEEL check interval: 60

  MQTT broker address: "127.0.0.1"
  MQTT broker port: 1883

  MDNS max storage rows: 0
  MDNS scan interval: 600
  MDNS read interval: 60
  MDNS clean interval: 300

  INI file set by argument: No
  Client list file set by argument: Yes
  Daemon set by argument: Yes
  Debug level set by argument: No
  Test mode set by argument: No
  Write log set by argument: No

  UPNP port: 5000
  UPNP scan interval: 60
  UPNP timeout: 5

End of DEXDB configurations.
"""


def test_config_dump_text(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    prog = str(bindir / "dexa_conf_probe")
    shutil.copy(CONF_PROBE, prog)
    write(str(tmp_path / "etc" / "dexa.ini"),
          "[dexa]\nctl_port = 0\nkeep_cli = true\nclilist_file = /x\nwrite_log = 0\n"
          "daemon = 1\ndebuglevel = 3\nwan = x,eth1, ppp0 ,\nlan = AUTO\nfilter_wan = no\n"
          "nics_expired_time = 0\n"
          "[hostor]\npath = /usr/sbin/hostor\nexec_timeout = 10\ncheck_interval = 4294967896\n"
          "[mqtt]\nbroker_addr = 127.0.0.1\nbroker_port = 1883\n[upnp]\nport = 65536\n")
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    r = run(prog, "-F", "-R", "-C", "/jffs/clients.json")
    after = datetime.datetime.now(datetime.timezone.utc)
    assert r.returncode == 0, r.stderr
    first, rest = r.stdout.split("\n", 1)
    m = re.fullmatch(r"DEXDB configurations \((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\):", first)
    assert m, first
    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)
    assert before <= stamp <= after
    assert rest == CONF_TEXT.format(bindir=bindir)
    assert "out of range" in r.stderr and "hostor:check_interval" in r.stderr


@pytest.mark.parametrize("dir_len,name_len,shown", [
    (100, 40, True),    # the program's path is longer than the field, its folder is not
    (127, 8, True),     # the longest folder the field holds
    (128, 8, False),    # a folder one character too long: no work directory
])
def test_work_directory_of_a_long_program_path(tmp_path, dir_len, name_len, shown):
    base = str(tmp_path)
    assert len(base) + 2 <= dir_len
    bindir = base + "/" + "d" * (dir_len - len(base) - 1)
    assert len(bindir) == dir_len
    os.makedirs(bindir)
    prog = bindir + "/" + "p" * name_len
    shutil.copy(CONF_PROBE, prog)
    ini = write(str(tmp_path / "dexa.ini"), "[dexa]\nwan = eth0\n")
    r = run(prog, "-c", ini)
    assert r.returncode == 0, r.stderr
    line = '  Work directory: "%s"' % (bindir if shown else "")
    assert line in r.stdout.splitlines()
