#!/usr/bin/python3
"""Builds the kernel test guest's initramfs (gzip'd newc cpio).

Layout of the guest:
  /init                      the guest's test runner (init.sh)
  /bin/busybox + applet links
  /lib/modules/<release>/extra/*.ko
  /tests/*.sh, /tests/lib.sh guest test scripts and their helpers
  /usr/sbin/<program>        our programs; their shared libraries (as ldd
                             finds them on the build machine) at their paths

Programs of another processor (--libdirs: the armhf programs in the arm64
guest) cannot be asked through ldd: their libraries are read from the ELF
files themselves (readelf: interpreter, needed libraries, run path) and
looked up in the run path, then in --libdirs; they land in /lib, which the
loader searches, and the loader at its own path.
"""
import argparse
import gzip
import io
import os
import re
import stat
import subprocess
import sys


class Cpio:
    """newc writer: directories, files and symlinks, owned by root."""

    def __init__(self):
        self.buf = io.BytesIO()
        self.ino = 1
        self.seen = set()

    def _entry(self, name, mode, data=b""):
        name = name.lstrip("/")
        if name in self.seen:
            return
        self.seen.add(name)
        nameb = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                  len(nameb), 0]
        self.ino += 1
        hdr = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.buf.write(hdr + nameb)
        self.buf.write(b"\0" * (-(len(hdr) + len(nameb)) % 4))
        self.buf.write(data)
        self.buf.write(b"\0" * (-len(data) % 4))

    def dir(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self.dir(os.path.dirname(name.strip("/")) or ".")
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.buf.getvalue()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def shared_libs(path):
    """Absolute paths of the libraries (and loader) a program needs."""
    try:
        out = subprocess.run(["ldd", path], capture_output=True, text=True,
                             check=False).stdout
    except OSError:
        return []
    libs = []
    for line in out.splitlines():
        # ("name => /path (0xaddress)" or "/path (0xaddress)"; the path may
        # hold spaces: a build under a folder whose name has one)
        m = re.search(r"=>\s*(/.*?)\s+\(0x[0-9a-f]+\)\s*$", line) or \
            re.match(r"\s*(/.*?)\s+\(0x[0-9a-f]+\)\s*$", line)
        if m:
            libs.append(m.group(1))
    return libs


def readelf(path, opt):
    out = subprocess.run(["readelf", "-W", opt, path], capture_output=True,
                         text=True, check=False).stdout
    return out


def foreign_libs(path, libdirs):
    """(path in the guest, path here) of the loader and libraries a program
    of another processor needs, found without running it."""
    found = {}
    m = re.search(r"program interpreter: (/[^\]]+)\]", readelf(path, "-l"))
    if not m:
        return []                       # static
    interp = m.group(1)
    todo = [path]
    while todo:
        elf = todo.pop()
        dyn = readelf(elf, "-d")
        runpath = []
        for r in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", dyn):
            runpath += [d for d in r.split(":") if d]
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn):
            if name in found:
                continue
            for d in runpath + libdirs:
                cand = os.path.join(d, name)
                if os.path.isfile(cand):
                    found[name] = os.path.realpath(cand)
                    todo.append(cand)
                    break
            else:
                raise SystemExit("%s: library %s not found in %s" % (
                    path, name, ":".join(runpath + libdirs)))
    loader = None
    for d in libdirs:
        cand = os.path.join(d, os.path.basename(interp))
        if os.path.isfile(cand):
            loader = os.path.realpath(cand)
            break
    if not loader:
        raise SystemExit("%s: loader %s not found" % (path, interp))
    return [(interp, loader)] + [("/lib/" + n, p) for n, p in found.items()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--busybox", default="/bin/busybox")
    ap.add_argument("--release", required=True)
    ap.add_argument("--ko", nargs="*", default=[])
    ap.add_argument("--tests", nargs="*", default=[])
    ap.add_argument("--programs", nargs="*", default=[])
    ap.add_argument("--libdirs", nargs="*", default=[],
                    help="the programs are of another processor: their "
                         "libraries are looked up here")
    a = ap.parse_args()

    c = Cpio()
    for d in ("dev", "proc", "sys", "tmp", "run", "var", "etc", "jffs",
              "data", "sbin", "usr/bin", "usr/sbin"):
        c.dir(d)
    c.symlink("var/run", "/run")
    c.file("init", read(a.init), 0o755)
    c.file("bin/busybox", read(a.busybox), 0o755)
    for applet in ("sh", "mount", "insmod", "rmmod", "lsmod", "cat", "echo",
                   "grep", "timeout", "tee", "reboot", "sleep", "dmesg"):
        c.symlink("bin/" + applet, "busybox")
    kdir = "lib/modules/%s/extra" % a.release
    c.dir(kdir)
    for ko in a.ko:
        c.file("%s/%s" % (kdir, os.path.basename(ko)), read(ko))
    c.dir("tests")
    for t in a.tests:
        c.file("tests/" + os.path.basename(t), read(t), 0o755)
    libs = []
    for p in a.programs:
        c.file("usr/sbin/" + os.path.basename(p), read(p), 0o755)
        if is_elf(p) and a.libdirs:
            for guest, here in foreign_libs(p, a.libdirs):
                c.file(guest, read(here), 0o755)
        elif is_elf(p):
            libs += shared_libs(p)
    for lib in dict.fromkeys(libs):
        # System libraries keep their path. Our own come from the build tree,
        # which may lie under /tmp, a fresh tmpfs in the guest: they go to
        # /usr/lib, where the loader looks once the build path is not found.
        system = lib.startswith(("/lib/", "/lib64/", "/usr/lib/"))
        name = lib if system else "usr/lib/" + os.path.basename(lib)
        c.file(name, read(os.path.realpath(lib)), 0o755)

    data = gzip.compress(c.finish(), compresslevel=6, mtime=0)
    tmp = a.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
