"""What the namespace runner guarantees beyond isolation: nothing in a node
can load or remove kernel modules of this machine (no CAP_SYS_MODULE, and
module tools that say why), a node started with --with-parent ends with its
parent however and whenever the parent ends, and a descriptor it holds with
--hold-fd (a run's lock) stays locked exactly while the node lives and is
passed to nothing inside."""
import errno
import fcntl
import os
import signal
import subprocess
import time

import pytest

from fwtest import NSRUN, wait_for

CAP_SYS_MODULE = 16
# A direct system call, with an image that is no module at all (an empty
# file, a zero-length buffer): even where the call were allowed, nothing
# would load.
PROBE = r"""
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
empty = "/tmp/nsrun-empty.ko"
open(empty, "wb").close()
fd = os.open(empty, os.O_RDONLY)
for name, nr, args in (("finit_module", 313, (fd, b"", 0)),
                       ("init_module", 175, (ctypes.c_char_p(b""), 0, b"")),
                       ("delete_module", 176, (b"nsrun_no_such_module", 0))):
    rc = libc.syscall(nr, *args)
    print(name, rc, ctypes.get_errno())
for line in open("/proc/self/status"):
    if line.startswith("Cap"):
        print(line.split(":")[0], int(line.split()[1], 16))
"""


def test_nothing_in_a_node_loads_modules():
    r = subprocess.run([NSRUN, "--", "/usr/bin/python3", "-c", PROBE], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    seen = {l.split()[0]: [int(x) for x in l.split()[1:]] for l in r.stdout.splitlines()}
    # Gone from every set: it cannot come back through an exec either.
    for caps in ("CapBnd", "CapEff", "CapPrm", "CapInh", "CapAmb"):
        assert not seen[caps][0] & (1 << CAP_SYS_MODULE), (caps, r.stdout)
    assert seen["CapBnd"][0] & (1 << 21), r.stdout  # CAP_SYS_ADMIN stays: the node mounts
    # EPERM from the missing capability; a kernel built without module
    # support has no such calls at all.
    want = errno.EPERM if os.path.exists("/proc/modules") else errno.ENOSYS
    for call in ("finit_module", "init_module", "delete_module"):
        assert seen[call] == [-1, want], (call, r.stdout)


def test_module_tools_say_why():
    script = 'for t in insmod modprobe rmmod; do "$t" /tmp/x.ko; echo "$t $? $(command -v $t)"; done'
    r = subprocess.run([NSRUN, "--", "sh", "-c", script], capture_output=True, text=True,
                       timeout=120)
    noload = os.path.join(os.path.dirname(NSRUN), "noload")
    for tool in ("insmod", "modprobe", "rmmod"):
        assert f"{tool} 1 {noload}/{tool}" in r.stdout.splitlines(), r.stdout
        assert f"nsrun: loading kernel modules is not allowed in a runner node ({tool} " \
               f"/tmp/x.ko); try the framework in the qemu guest" in r.stderr, r.stderr
    assert r.stderr.count("scripts/run.sh --kernel") == 3, r.stderr


def test_module_tools_of_the_machine_say_why_too(tmp_path):
    """A program that puts /usr/sbin and /sbin first on its PATH (keelctl
    does) meets the refusing tools there too, where the machine has module
    tools of its own (here a staged tree lays them over /usr/sbin)."""
    sbin = tmp_path / "tree" / "usr" / "sbin"
    sbin.mkdir(parents=True)
    for tool in ("insmod", "modprobe", "rmmod"):
        (sbin / tool).write_text("#!/bin/sh\necho the machine\\'s own tool >&2\nexit 0\n")
        (sbin / tool).chmod(0o755)
    (sbin / "other").write_text("#!/bin/sh\necho other tool\n")
    (sbin / "other").chmod(0o755)
    script = ('PATH=/usr/sbin:/usr/sbin:/sbin:$PATH; '
              'for t in insmod modprobe rmmod /usr/sbin/insmod /sbin/rmmod; do '
              '"$t" /tmp/x.ko; echo "$t $?"; done; other')
    r = subprocess.run([NSRUN, "--lay", str(tmp_path / "tree"), "--", "sh", "-c", script],
                       capture_output=True, text=True, timeout=120)
    for tool in ("insmod", "modprobe", "rmmod", "/usr/sbin/insmod", "/sbin/rmmod"):
        assert f"{tool} 1" in r.stdout.splitlines(), r.stdout
        assert f"in a runner node ({os.path.basename(tool)} /tmp/x.ko)" in r.stderr, r.stderr
    assert "own tool" not in r.stderr, r.stderr
    # The rest of the folder is the node's as before.
    assert r.stdout.splitlines()[-1] == "other tool", r.stdout


def marked(mark):
    """Processes whose command line holds mark."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if mark.encode() in f.read():
                    found.append(int(p))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def comms(pids):
    names = []
    for q in pids:
        try:
            with open(f"/proc/{q}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


def lock_free(path):
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


# What scripts/run.sh does: take the lock, start the runner with it, wait.
PARENT = r"""
exec {l}>>"$1"
flock -n -x "$l" || exit 3
"$2" --with-parent $$ --hold-fd "$l" --ready -- sh -c 'ls -l /proc/self/fd; exec sleep "$0"' "$3" &
wait
"""


@pytest.mark.parametrize("when", [0, 0.05, 0.2, 0.5, "ready"])
def test_node_ends_with_its_parent_and_frees_the_lock(tmp_path, when):
    lock = tmp_path / "run.lock"
    mark = f"1000.{os.getpid()}{int(time.monotonic() * 1000) % 100000}"
    p = subprocess.Popen(["bash", "-c", PARENT, "parent", str(lock), NSRUN, mark],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if when == "ready":
            assert p.stdout.readline().strip() == "nsrun-ready"
            fds = "".join(p.stdout.readline() for _ in range(3))
            assert wait_for(lambda: "sleep" in comms(marked(mark)), 30)
            # Held while the node lives; not passed to its command.
            assert not lock_free(lock)
            assert str(lock) not in fds, fds
        else:
            time.sleep(when)
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        # Every process of the node ends within a few seconds, and the lock
        # is free.
        assert wait_for(lambda: not marked(mark), 10, 0.05), marked(mark)
        assert wait_for(lambda: lock_free(lock), 10, 0.05)
        time.sleep(1)
        assert not marked(mark)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for q in marked(mark):
            os.kill(q, signal.SIGKILL)


def test_with_parent_must_name_the_parent():
    r = subprocess.run([NSRUN, "--with-parent", "1", "--", "true"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and "--with-parent 1: not the parent of nsrun" in r.stderr
    r = subprocess.run([NSRUN, "--hold-fd", "77", "--", "true"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2 and "--hold-fd needs an open descriptor" in r.stderr
