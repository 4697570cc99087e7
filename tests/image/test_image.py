"""The staged trees of one build (scripts/stage.sh, run by the CTest fixture
image_stage into FW_IMAGE_STAGE): what goes on the router is stripped, its
debug information is in the debug trees where gdb finds it by build id, the
kernel modules are where keel.ini looks for them, and a host program builds
against the staged headers."""
import os
import re
import subprocess
import zlib

import pytest

STAGE = os.environ["FW_IMAGE_STAGE"]
GDB = os.environ.get("FW_IMAGE_GDB", "gdb")
# tree -> its debug tree
TREES = {"rootfs": "debug", "standins": "debug-standins"}
IMAGE_MODULES = {"pktor.ko", "hostor.ko", "flowlogk.ko", "vbus.ko"}
STANDIN_MODULES = {"keel.ko", "aqua.ko", "vtools.ko"}


def tree(name):
    return os.path.join(STAGE, name)


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def elf_files(root):
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p):
                with open(p, "rb") as fh:
                    if fh.read(4) == b"\x7fELF":
                        out.append(p)
    return sorted(out)


def headers(path):
    """(section names, build id or None) of an ELF file."""
    out = readelf("-S", "-n", path)
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M)), m and m.group(1)


def debug_file(debug_tree, bid):
    return os.path.join(tree(debug_tree), "usr", "lib", "debug", ".build-id", bid[:2],
                        bid[2:] + ".debug")


def debuglink(path):
    """(file name, CRC) of the .gnu_debuglink section."""
    data = b""
    out = readelf("-h", "-x", ".gnu_debuglink", path)
    for line in out.splitlines():
        m = re.match(r"\s+0x[0-9a-f]+ ((?:[0-9a-f]{8} ){0,3}[0-9a-f]{2,8})", line)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    name, _, rest = data.partition(b"\0")
    order = "little" if "little endian" in out else "big"
    return name.decode(), int.from_bytes(rest[-4:], order)


@pytest.mark.parametrize("name", sorted(TREES))
def test_every_elf_file_is_stripped_with_its_debug_information_apart(name):
    files = elf_files(tree(name))
    assert files, name
    for f in files:
        rel = os.path.relpath(f, tree(name))
        secs, bid = headers(f)
        assert not {s for s in secs if s.startswith(".debug_")}, (rel, sorted(secs))
        if f.endswith(".ko"):
            # the module loader needs its symbols
            assert ".symtab" in secs, rel
        else:
            assert ".symtab" not in secs, rel
        assert bid, f"{rel} has no build id"
        dbg = debug_file(TREES[name], bid)
        assert os.path.isfile(dbg), (rel, dbg)
        dsecs, dbid = headers(dbg)
        assert dbid == bid, rel
        assert ".debug_info" in dsecs, rel
        link, crc = debuglink(f)
        assert link == os.path.basename(dbg), (rel, link)
        with open(dbg, "rb") as fh:
            assert zlib.crc32(fh.read()) == crc, rel


def gdb(path, *commands, debug_trees=()):
    args = [GDB, "-nx", "-batch"]
    if debug_trees:
        dirs = ":".join(os.path.join(tree(t), "usr", "lib", "debug") for t in debug_trees)
        # (before the file is read: -iex)
        args += ["-iex", f"set debug-file-directory {dirs}"]
    for c in commands:
        args += ["-ex", c]
    r = subprocess.run(args + [path], capture_output=True, text=True, timeout=120)
    return r.stdout + r.stderr


def test_gdb_reads_a_staged_program_with_the_debug_tree():
    path = os.path.join(tree("rootfs"), "usr", "sbin", "dexa")
    out = gdb(path, "info line main", debug_trees=["debug"])
    assert re.search(r'^Line \d+ of "[^"]*main\.cpp" starts at address', out, re.M), out
    # The staged file alone has no line table.
    bare = gdb(path, "info line main")
    assert not re.search(r"^Line \d+ of ", bare, re.M), bare


def test_gdb_reads_a_staged_module_with_the_debug_tree():
    ko = next(f for f in elf_files(tree("rootfs")) if f.endswith("/pktor.ko"))
    out = gdb(ko, "info line mod_xapp_init", debug_trees=["debug"])
    assert re.search(r'^Line \d+ of "[^"]*main\.c"', out, re.M), out


def test_gdb_reads_a_stand_in_library_with_its_debug_tree():
    lib = os.path.join(tree("standins"), "usr", "lib", "libnvram.so")
    out = gdb(lib, "info line nvram_get", debug_trees=["debug-standins"])
    assert re.search(r'^Line \d+ of "[^"]*api\.cpp"', out, re.M), out


def test_modules_are_where_keel_ini_looks_for_them():
    with open(os.path.join(tree("rootfs"), "usr", "sbin", "keel.ini")) as f:
        klib = re.search(r"^klib = (\S+)$", f.read(), re.M).group(1)
    for name, modules in (("rootfs", IMAGE_MODULES), ("standins", STANDIN_MODULES)):
        kdir = tree(name) + klib
        assert os.path.isdir(kdir), (name, klib)
        assert set(os.listdir(kdir)) == modules, (name, sorted(os.listdir(kdir)))
        for m in modules:
            desc = subprocess.run(["file", "-b", os.path.join(kdir, m)], capture_output=True,
                                  text=True, check=True).stdout
            assert re.search(os.environ["FW_IMAGE_MODULE_MACHINE"], desc), (m, desc)


def plain_install(*args, destdir):
    """cmake --install of this build as a user would type it."""
    env = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "FW_DEBUG_DESTDIR")}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    return subprocess.run(["cmake", "--install", os.path.dirname(STAGE), *args], env=env,
                          capture_output=True, text=True, timeout=300)


def test_a_plain_install_lays_out_the_image_as_on_the_router(tmp_path):
    """Without --prefix: the same layout as the staged image, modules where
    keel.ini's klib says."""
    r = plain_install("--component", "image", destdir=tmp_path)
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "usr" / "local").exists()
    for rel in ("usr/sbin/dexa", "usr/sbin/nodeagent", "usr/sbin/keel.ini", "usr/etc/dexa.ini"):
        assert (tmp_path / rel).is_file(), rel
    with open(tmp_path / "usr" / "sbin" / "keel.ini") as f:
        klib = re.search(r"^klib = (\S+)$", f.read(), re.M).group(1)
    assert set(os.listdir(str(tmp_path) + klib)) == IMAGE_MODULES


def test_an_install_without_destdir_is_refused():
    """Into this machine's own root, however / is spelled: refused before
    anything is installed (a component that installs nothing, so a missing
    refusal changes nothing here either)."""
    for prefix in ([], ["--prefix", "/"], ["--prefix", "/."], ["--prefix", "/./"],
                   ["--prefix", "/usr/.."], ["--prefix", "//"], ["--prefix", "/usr/../lib/.."]):
        r = plain_install("--component", "nothing-at-all", *prefix, destdir=None)
        assert r.returncode != 0, (prefix, r.stdout, r.stderr)
        assert "This installs the router image: give the folder it goes to" in r.stderr, \
            (prefix, r.stderr)


def test_an_install_to_a_prefix_writes_nothing_outside_it(tmp_path):
    """`cmake --install BUILD --prefix DIR` (what the refusal above offers):
    the image and the debug files of its programs all land in DIR, the
    debug files in DIR/usr/lib/debug where gdb looks in that tree; this
    machine's own /usr/lib/debug gets none of them."""
    dest = tmp_path / "image"
    r = plain_install("--component", "image", "--prefix", str(dest), destdir=None)
    assert r.returncode == 0, r.stderr
    ids = {}
    for f in elf_files(str(dest)):
        if "/usr/lib/debug/" in f:
            continue
        m = re.search(r"Build ID: ([0-9a-f]+)", readelf("-n", f))
        assert m, f
        ids[os.path.relpath(f, dest)] = m.group(1)
    assert "usr/sbin/dexa" in ids and "usr/sbin/nodeagent" in ids, sorted(ids)
    for rel, bid in ids.items():
        debug = os.path.join("usr", "lib", "debug", ".build-id", bid[:2], bid[2:] + ".debug")
        assert (dest / debug).is_file(), (rel, debug)
        assert not os.path.exists(os.path.join("/", debug)), (rel, debug)


HOST_PROGRAM = """
#include <posrule.h>
#include <vbus.h>
int main(void)
{
    int64_t (*send)(vbus_t *, uint32_t, const char *, const void *, size_t) = vbus_send;
    struct posrule_location loc = {0};
    const char *const *texts = str2error;
    (void)loc;
    return send == 0 || texts[-POSRULE_E_API] == 0 ? POSRULE_E_GENERAL : POSRULE_OK;
}
"""


@pytest.mark.parametrize("compiler,lang", [("FW_IMAGE_CC", "c"), ("FW_IMAGE_CXX", "c++")])
def test_a_host_program_builds_against_the_staged_headers(tmp_path, compiler, lang):
    assert os.path.isfile(os.path.join(tree("rootfs"), "usr", "include", "posrule.h"))
    assert os.path.isfile(os.path.join(tree("rootfs"), "usr", "include", "vbus.h"))
    r = subprocess.run([os.environ[compiler], "-x", lang, "-fsyntax-only", "-Wall", "-Werror",
                        "-I", os.path.join(tree("rootfs"), "usr", "include"),
                        "-I", os.path.join(tree("standins"), "usr", "include"), "-"],
                       input=HOST_PROGRAM, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr


def run_staged(program, *args):
    """A staged program as README.md runs it by hand: directly here, or
    under qemu-user with the cross toolchain's C library (armhf)."""
    libs = [os.path.join(tree(t), "usr", "lib") for t in ("rootfs", "standins")]
    cmd = [os.path.join(tree("rootfs"), program), *args]
    env = dict(os.environ)
    emulator = os.environ.get("FW_IMAGE_EMULATOR")
    if emulator:
        cross = os.environ["FW_IMAGE_CROSS_ROOT"]
        libs += [os.path.join(cross, "lib"), os.path.join("/usr/lib", os.path.basename(cross))]
        cmd = [emulator, "-L", cross, "-E", "LD_LIBRARY_PATH=" + ":".join(libs)] + cmd
    else:
        env["LD_LIBRARY_PATH"] = ":".join(libs)
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("program,args", [("usr/sbin/lanprobe", ["-h"]),
                                          ("usr/sbin/dexa", ["-h"]),
                                          ("usr/sbin/keelctl", ["keel", "--help"])])
def test_a_stripped_staged_program_runs(program, args):
    r = run_staged(program, *args)
    out = r.stdout + r.stderr
    assert "error while loading shared libraries" not in out, out
    # (dexa -h ends with status 1 after its usage; 127: not loadable)
    assert 0 <= r.returncode <= 1, (r.returncode, out)
    assert "usage" in out.lower(), out
