"""The kernel modules' Kbuild run from a checkout whose path holds a space:
Kbuild takes M= and the compiler flags as words split at spaces, so the
build names both through kernel/cmake/kbuild-run.sh. A small module with a
header of the source tree is built as the tree's modules are, from a folder
and a source tree whose names have spaces; the run leaves nothing behind."""
import os
import re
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
    r = subprocess.run([RUN, str(mod), str(src), "make", "-s", "-C", kdir, "M=@MOD@",
                        "KCFLAGS=-I@SRC@/kernel/include -Werror",
                        "CONFIG_DEBUG_INFO_BTF_MODULES=", "modules"],
                       capture_output=True, text=True, timeout=600, env=env)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert (mod / "hello" / "hello.ko").is_file()
    assert "building multiple external modules" not in r.stderr
    # The links' folder is gone; nothing else was left in either folder.
    assert set(os.listdir("/tmp")) == before and os.listdir(tmp) == []
    # A path without a space is named as it is: no links at all.
    plain, plain_src = tmp_path / "plain", tmp_path / "plain-src"
    r = subprocess.run([RUN, str(plain), str(plain_src), "echo", "M=@MOD@", "-I@SRC@/x"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0 and r.stdout == f"M={plain} -I{plain_src}/x\n", (r.stdout, r.stderr)
