"""The kernel modules' Kbuild run from a checkout whose path holds a space:
Kbuild takes M= and the compiler flags as words split at spaces, so the
build names both through kernel/cmake/kbuild-run.sh. A small module with a
header of the source tree is built as the tree's modules are, from a folder
and a source tree whose names have spaces: its debug information names
sources that are there after the run, a second run with nothing changed
compiles nothing, and the run leaves nothing behind but the one private
folder of links that every run of that build uses."""
import os
import re
import shutil
import stat
import subprocess

import pytest

from fwtest import BUILD_DIR, SOURCE_DIR

RUN = os.path.join(SOURCE_DIR, "kernel", "cmake", "kbuild-run.sh")


def headers():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            m = re.search(r"^FW_KERNEL_HEADERS:PATH=(.+)$", f.read(), re.M)
    except OSError:
        m = None
    if not m or not os.path.isfile(os.path.join(m.group(1), "Makefile")):
        pytest.skip("no kernel headers in this build")
    return m.group(1)


def test_modules_build_from_a_path_with_a_space(tmp_path):
    kdir = headers()
    src = tmp_path / "a checkout"
    (src / "kernel" / "include").mkdir(parents=True)
    (src / "kernel" / "include" / "greeting.h").write_text("#define GREETING \"hello\"\n")
    mod = tmp_path / "a build" / "modules"
    (mod / "hello").mkdir(parents=True)
    (mod / "Kbuild").write_text("obj-m += hello/\n")
    (mod / "hello" / "Kbuild").write_text("obj-m := hello.o\nccflags-y += -I$(src)\n")
    (mod / "hello" / "hello.c").write_text(
        "#include <linux/module.h>\n#include <greeting.h>\n"
        "static int __init hello_init(void) { pr_info(GREETING); return 0; }\n"
        "module_init(hello_init);\nMODULE_LICENSE(\"GPL\");\n")
    tmp = tmp_path / "private tmp"  # a TMPDIR with a space is not used for the links
    tmp.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["TMPDIR"] = str(tmp)
    before = set(os.listdir("/tmp"))
    cmd = [RUN, str(mod), str(src), "make", "-s", "-C", kdir, "M=@MOD@",
           "KCFLAGS=-I@SRC@/kernel/include -Werror", "CONFIG_DEBUG_INFO_BTF_MODULES=", "modules"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, (r.stdout, r.stderr)
    ko, obj = mod / "hello" / "hello.ko", mod / "hello" / "hello.o"
    assert ko.is_file()
    assert "building multiple external modules" not in r.stderr
    # One folder of links is left in /tmp: this user's, private, and the
    # one the next run takes; nothing in the TMPDIR that has a space.
    made = set(os.listdir("/tmp")) - before
    assert len(made) == 1 and os.listdir(tmp) == [], (made, os.listdir(tmp))
    links = os.path.join("/tmp", made.pop())
    try:
        st = os.lstat(links)
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o700
        # The debug information names the module's source where it still is
        # (gdb lists it): through the links, which lead to the folder built.
        info = subprocess.run(["readelf", "--debug-dump=info", str(ko)], capture_output=True,
                              text=True, check=True).stdout
        names = re.findall(r"DW_AT_name\s*:.*?(/\S*hello/hello\.c)\s*$", info, re.M)
        if not names:
            pytest.skip("the headers build modules without debug information")
        for n in set(names):
            assert n.startswith(links + "/"), n
            assert os.path.realpath(n) == str(mod / "hello" / "hello.c"), n
        # Nothing changed: nothing compiled again.
        stamp = obj.stat().st_mtime_ns
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert obj.stat().st_mtime_ns == stamp, "the second run compiled the unchanged module again"
        assert set(os.listdir("/tmp")) - before == {os.path.basename(links)}
    finally:
        shutil.rmtree(links, ignore_errors=True)
    # A folder of that name that is not the user's own private one (here a
    # link to a folder of another's) is not used; the run goes through a
    # fresh one that it removes.
    other = tmp_path / "other"
    other.mkdir(mode=0o777)
    os.chmod(other, 0o777)
    os.symlink(other, links)
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env=env)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert "not this user's private folder" in r.stderr
        assert os.listdir(other) == []
        assert set(os.listdir("/tmp")) - before == {os.path.basename(links)}
    finally:
        os.unlink(links)
    # A path without a space is named as it is: no links at all.
    plain, plain_src = tmp_path / "plain", tmp_path / "plain-src"
    r = subprocess.run([RUN, str(plain), str(plain_src), "echo", "M=@MOD@", "-I@SRC@/x"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0 and r.stdout == f"M={plain} -I{plain_src}/x\n", (r.stdout, r.stderr)
