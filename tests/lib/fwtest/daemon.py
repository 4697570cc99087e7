"""Daemons under test run by system tests in their own namespace: a program
started in the foreground of a child process, waited for until its TCP port
takes connections, stopped with SIGTERM and its error output kept.

    d = Dexa(tmp_path, 34600, extra="[upnp]\\nscan_interval = 3600\\n")
    d.wait_port()                 # 10 s at most, looking every 0.02 s
    ...                           # d.p is the Popen
    err = d.finish()              # SIGTERM, then what it wrote to stderr

Dexa writes dexa's configuration (tmp_path/dexa.ini) and starts dexa with
it; Daemon runs any other command line; mosquitto() is a broker on
loopback; run_dexa() runs dexa in test mode until its pid file is there.
"""
import collections
import os
import signal
import socket
import subprocess
import time

from fwtest import build_path, wait_for

DEXA = build_path("dexa", "dexa")


def port_open(port, host="127.0.0.1"):
    """host:port takes a TCP connection within a second."""
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


# The states of /proc/net/tcp by their number.
TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
              6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN",
              11: "CLOSING"}


class TcpSocket(collections.namedtuple("TcpSocket", "local_port remote_port state tx_queue "
                                                    "rx_queue inode")):
    """A TCP socket of the namespace as the kernel shows it. inode 0: no
    process holds it yet (a connection still waiting to be accepted, or one
    whose owner has closed it). rx_queue: bytes received that its owner has
    not read; tx_queue: bytes sent that the other end has not acknowledged."""


def tcp_sockets(port):
    """Every TCP socket of the current network namespace, IPv4 and IPv6,
    whose local or remote port is port."""
    out = []
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            f = line.split()
            local, remote = int(f[1].rsplit(":", 1)[1], 16), int(f[2].rsplit(":", 1)[1], 16)
            if port not in (local, remote):
                continue
            tx, rx = (int(x, 16) for x in f[4].split(":"))
            out.append(TcpSocket(local, remote, TCP_STATES.get(int(f[3], 16), f[3]), tx, rx,
                                 int(f[9])))
    return out


def taken_in(port, count):
    """Whether the server of port has accepted exactly count open
    connections and read everything they sent so far."""
    held = [t for t in tcp_sockets(port) if t.local_port == port and t.state == "ESTABLISHED"]
    return len(held) == count and all(t.inode and not t.rx_queue for t in held)


def rss_kib(pid, field="VmRSS"):
    """The resident memory of process pid in KiB. A process that has none
    (it has ended and not been reaped) is an error, not 0: a memory bound
    must not pass because the daemon is gone. field "RssAnon" gives only
    its own data (heap, thread arenas, stacks), without the pages of its
    program and libraries read in as their code first runs."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("process %d has no resident memory: it has ended" % pid)


class Daemon:
    """argv run with its output to stdout and stderr (pipes unless given),
    serving the TCP port port. popen_kw go to subprocess.Popen as they are.
    stop_timeout: how long finish() waits for it to end, in seconds."""

    def __init__(self, argv, port=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                 stop_timeout=15, **popen_kw):
        self.port = port
        self.stop_timeout = stop_timeout
        self.p = subprocess.Popen([str(a) for a in argv], stdout=stdout, stderr=stderr, text=True,
                                  **popen_kw)
        self.err = ""

    def wait_port(self, timeout=10.0, step=0.02, host="127.0.0.1"):
        """Waits up to timeout seconds, looking every step seconds, until the
        port takes connections on host. When it does not, or the program ends
        first, the program is stopped and the wait fails with its error
        output."""
        def up():
            return port_open(self.port, host) or (self.p.poll() is not None and "exited")
        if wait_for(up, timeout, step) is not True:
            raise AssertionError("no connection to port %d of %s:\n%s"
                                 % (self.port, self.p.args[0], self.finish() or ""))
        return self

    def finish(self, timeout=None):
        """Ends the program with SIGTERM unless it has ended; returns what it
        wrote to stderr (also kept as err). timeout: the wait for its end,
        stop_timeout unless given."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        _, self.err = self.p.communicate(timeout=self.stop_timeout if timeout is None else timeout)
        return self.err


def alive(pid):
    """True while process pid runs: not gone, not a zombie (it may be reaped
    between any two looks at /proc)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def cpu_seconds(pid):
    """The processor time process pid has used, user and system, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))


def goes_quiet(pid, window=1.0, ticks=2, timeout=60):
    """True once the process has used at most `ticks` clock ticks of CPU in
    one whole window of `window` seconds; False when it never does within
    timeout seconds. A process spinning on its sockets or descriptors never
    has such a window, however busy the machine is (it is always runnable,
    so it always gets some share of a core); an idle one has them at once."""
    tick = 1.0 / os.sysconf("SC_CLK_TCK")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        before = cpu_seconds(pid)
        time.sleep(window)
        if cpu_seconds(pid) - before <= ticks * tick + tick / 2:
            return True
    return False


def dexa_ini(tmp, port, wan="eth0", lan="192.168.1.1/24", extra="", run=None):
    """A configuration of dexa: its files under tmp, the programs it runs in
    tmp/bin, the run folder run when given; the WAN interface wan, the
    control port, the LAN lan and no WAN filter; then the text extra (further
    [dexa] keys, or sections of their own)."""
    run_line = "run = %s\n" % run if run else ""
    return ("[fs]\ntmp = %s\n%sbin = %s/bin\n[dexa]\nwan = %s\nctl_port = %d\n"
            "lan = %s\nfilter_wan = no\n%s" % (tmp, run_line, tmp, wan, port, lan, extra))


class Dexa(Daemon):
    """dexa in the foreground with the configuration dexa_ini(tmp, port, ...)
    written to tmp/dexa.ini (tmp a pathlib.Path; tmp/bin is made) and the
    further options args. The rest of kw as for Daemon."""

    def __init__(self, tmp, port, extra="", wan="eth0", lan="192.168.1.1/24", run=None, args=(),
                 **kw):
        self.tmp = tmp
        (tmp / "bin").mkdir(exist_ok=True)
        self.ini = tmp / "dexa.ini"
        self.ini.write_text(dexa_ini(tmp, port, wan, lan, extra, run))
        super().__init__([DEXA, "-F", "-c", self.ini, *args], port, **kw)


def run_dexa(ini, *args, during=None):
    """dexa in test mode (-T) with the configuration file ini and args, ended
    with SIGTERM once its pid file /run/dexa.pid is there (and during(), when
    given, has returned); what it wrote to stderr. It must exit with 0."""
    d = Daemon([DEXA, "-F", "-T", "-c", ini, *args], stop_timeout=10)
    try:
        assert wait_for(lambda: os.path.exists("/run/dexa.pid")), "no pid file"
        if during:
            during()
    finally:
        err = d.finish()
    assert d.p.returncode == 0, err
    return err


def mosquitto(folder, port, timeout=10.0, step=0.02):
    """A mosquitto broker for anonymous clients on 127.0.0.1:port (its
    configuration in folder), returned once it listens: waited for as
    Daemon.wait_port(timeout, step). Its output is dropped."""
    conf = os.path.join(str(folder), "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    b = Daemon(["mosquitto", "-c", conf], port, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL, stop_timeout=10)
    return b.wait_port(timeout, step)
