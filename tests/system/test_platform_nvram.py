"""The settings store on simulated routers: each node keeps its own settings,
every process of a node sees a change at once, only committed values survive
a reboot, the journal keeps order, bad names are refused, and concurrent
writers lose nothing."""
import os
import subprocess

import pytest

import fwtest

NVRAM = fwtest.build_path("platform", "nvram", "nvram")
PROBE = fwtest.build_path("tests", "platform_probe")


@pytest.fixture
def node():
    n = fwtest.Node("router", 1)
    yield n
    n.stop()


def nv(node, *args, check=True):
    return node.run(NVRAM, *args, check=check)


def show(node):
    return nv(node, "show").stdout


def journal(node):
    with open(node.path("/tmp/.nvram/journal")) as f:
        return f.read().splitlines()


def reboot(node):
    """A reboot of the node as the store sees it: the live values are gone.
    The removal by hand is announced, so running processes look again."""
    node.run("rm", "-rf", "/tmp/.nvram")
    nv(node, "changed")


class Reader:
    """A process that keeps its store and reads NAME on demand."""

    def __init__(self, node, name):
        self.proc = node.popen(PROBE, "read-each", name, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)

    def read(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0


def test_nodes_do_not_see_each_others_settings():
    with fwtest.Topology(2) as topo:
        a, b = topo[0], topo[1]
        nv(a, "set", "cfg_role=cap")
        nv(b, "set", "cfg_role=re")
        nv(a, "set", "only_on_a=1")
        nv(a, "commit")
        assert nv(a, "get", "cfg_role").stdout == "cap\n"
        assert nv(b, "get", "cfg_role").stdout == "re\n"
        r = nv(b, "get", "only_on_a", check=False)
        assert r.returncode == 1 and r.stdout == ""
        assert "only_on_a" not in show(b)
        assert os.path.exists(a.path("/jffs/.nvram/values"))
        assert not os.path.exists(b.path("/jffs/.nvram/values"))


def test_set_by_one_process_is_seen_by_another(node):
    nv(node, "set", "cfg_alive=1")
    # The probe reads the key (and so caches the store) before the change.
    waiter = node.popen(PROBE, "wait-value", "cfg_alive", "0", "10000",
                        stdout=subprocess.PIPE, text=True)
    assert waiter.stdout.readline() == "initial 1\n"
    nv(node, "set", "cfg_alive=0")
    out, _ = waiter.communicate(timeout=20)
    assert waiter.returncode == 0, out
    assert out == "seen 0\n"


def test_unset_and_empty_differ(node):
    nv(node, "set", "empty=")
    r = nv(node, "get", "empty")
    assert (r.returncode, r.stdout) == (0, "\n")
    nv(node, "unset", "empty")
    r = nv(node, "get", "empty", check=False)
    assert (r.returncode, r.stdout) == (1, "")
    nv(node, "set", "multi", "line one\nline two")
    assert nv(node, "get", "multi").stdout == "line one\nline two\n"


def test_commit_then_reboot_keeps_committed_values_only(node):
    nv(node, "set", "kept=1")
    nv(node, "set", "unset_later=x")
    nv(node, "commit")
    nv(node, "set", "kept=2")
    nv(node, "set", "only_set=3")
    nv(node, "unset", "unset_later")
    assert show(node) == "kept=2\nonly_set=3\n"
    reboot(node)
    assert show(node) == "kept=1\nunset_later=x\n"
    # A second reboot without commit changes nothing.
    nv(node, "set", "kept=5")
    reboot(node)
    assert nv(node, "get", "kept").stdout == "1\n"


def test_journal_shows_set_unset_commit_in_order(node):
    nv(node, "set", "wl0_wpa_psk=secret-passphrase")
    nv(node, "unset", "newob_approval")
    nv(node, "commit")
    nv(node, "set", "cfg_alive", "0")
    assert journal(node) == ["set wl0_wpa_psk", "unset newob_approval", "commit", "set cfg_alive"]
    with open(node.path("/tmp/.nvram/journal")) as f:
        assert "secret-passphrase" not in f.read()


@pytest.mark.parametrize("args", [
    ["set", "a=b", "v"],             # '=' in the name, two-argument form
    ["set", "x\ny=1"],               # newline in the name
    ["set", "x\ny", "1"],
    ["set", "=value"],               # empty name
    ["set", "n" * 256 + "=v"],       # too long
    ["unset", "a=b"],
    ["get", "bad\nname"],
])
def test_bad_names_are_refused_and_nothing_is_lost(node, args):
    nv(node, "set", "keep_me=1")
    nv(node, "set", "also", "two\nlines")
    before, before_journal = show(node), journal(node)
    r = nv(node, *args, check=False)
    assert r.returncode == 1
    assert "invalid name" in r.stderr
    assert "\n" not in r.stderr.rstrip("\n")  # the name is shown escaped, on one line
    assert show(node) == before
    assert journal(node) == before_journal


def test_usage_errors(node):
    for args in (["set", "noequals"], ["frobnicate"], []):
        r = nv(node, *args, check=False)
        assert r.returncode == 2, args
        assert r.stderr


def test_concurrent_writers_lose_nothing(node):
    procs, threads, count = 6, 4, 25
    writers = [node.popen(PROBE, "hammer", f"p{i}", threads, count,
                          stdout=subprocess.PIPE, text=True) for i in range(procs)]
    clis = [node.popen(NVRAM, "set", f"cli_{i}=v{i}") for i in range(20)]
    for w in writers:
        out, _ = w.communicate(timeout=120)
        assert w.returncode == 0, out
    for c in clis:
        assert c.wait(timeout=60) == 0
    lines = show(node).splitlines()
    assert len(lines) == procs * threads * count + 20
    for line in lines:
        name, value = line.split("=", 1)
        assert value == (name if not name.startswith("cli_") else "v" + name[4:])
    assert len(journal(node)) == len(lines)


def test_store_can_be_told_to_fail(node):
    nv(node, "set", "k=1")
    reader = Reader(node, "k")
    assert reader.read() == "1"
    nv(node, "fail", "set", "commit")
    r = nv(node, "set", "k=2", check=False)
    assert r.returncode == 1 and "Input/output error" in r.stderr
    r = nv(node, "commit", check=False)
    assert r.returncode == 1
    assert nv(node, "get", "k").stdout == "1\n"
    # A running process hears the switch at its next read too.
    nv(node, "fail", "get")
    assert reader.read() == "(error 5)"
    r = nv(node, "get", "k", check=False)
    assert r.returncode == 1 and "Input/output error" in r.stderr
    nv(node, "fail")
    assert not os.path.exists(node.path("/tmp/.nvram.fail"))
    assert reader.read() == "1"
    nv(node, "set", "k=2")
    assert nv(node, "get", "k").stdout == "2\n"
    assert reader.read() == "2"
    reader.close()
    for bad in (["fail", "sett"], ["fail", "get;rm"], ["changed", "x"]):
        assert nv(node, *bad, check=False).returncode == 2


def test_next_read_sees_a_change_by_the_command(node):
    """No waiting: the read right after the command returns sees the value."""
    nv(node, "set", "k=0")
    reader = Reader(node, "k")
    assert reader.read() == "0"
    assert reader.read() == "0"
    for i in range(1, 30):
        nv(node, "set", f"k={i}")
        assert reader.read() == str(i)
    nv(node, "unset", "k")
    assert reader.read() == "(unset)"
    # A reboot done by hand is seen once announced.
    nv(node, "set", "k=kept")
    nv(node, "commit")
    nv(node, "set", "k=lost")
    assert reader.read() == "lost"
    reboot(node)
    assert reader.read() == "kept"
    reader.close()
