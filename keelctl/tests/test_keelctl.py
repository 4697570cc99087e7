"""keelctl as a user runs it, inside a fresh node: the JSON line, the exit
status, the configuration search and the signature module without the
framework's modules; and the bytes of a signature transfer against zlib."""
import json
import os
import shutil
import struct
import subprocess
import zlib

import pytest

from fwtest import build_path

KEELCTL = build_path("keelctl", "keelctl")
TXN_DUMP = build_path("keelctl", "tests", "keelctl_txn_dump")

GLOBAL_HELP = (
    "Usage: keelctl [OPTIONS]\n"
    "        <MODULE> <ACTION> [ARGS]\n"
    "\n"
    "    -h, --help        show this help message and exit\n"
    "\n"
    "OPTIONS\n"
    "    -h, --help        \n"
    "    -v, --version     \n"
    "    -c, --conf=<str>  \n"
)

SIG_HELP = (
    "Usage: keelctl sig [OPTIONS] <ACTION> [ARGS]\n"
    "\n"
    "ACTION:\n"
    "\n"
    "    get\n"
    "    set\n"
    "\n"
    "ARGS:\n"
    "\n"
    "    -h, --help        show this help message and exit\n"
    "    -v, --version     \n"
    "    -t, --type=<int>  \n"
    "    -f, --file=<str>  \n"
)

SEARCHED = ["/usr/keel/keel/keel.ini", "/usr/keel/keel.ini", "/etc/keel/keel.ini",
            os.path.join(os.path.dirname(KEELCTL), "keel.ini")]


def run(*args, exe=KEELCTL, env=None):
    return subprocess.run([exe, *args], capture_output=True, text=True, env=env, timeout=60)


@pytest.fixture
def conf(tmp_path):
    var = tmp_path / "var"
    var.mkdir()
    path = tmp_path / "keel.ini"
    path.write_text(f"[keel]\nvar = {var}\nrun = {tmp_path}/run\n")
    return path, var


@pytest.fixture(autouse=True)
def no_machine_config():
    found = [p for p in SEARCHED if os.path.exists(p)]
    if found:
        pytest.skip(f"this machine has a keel.ini of its own: {found}")


def expect_line(r, line, status=0):
    assert r.stdout == line + "\n", r
    assert r.returncode == status, r


def test_version_reads_no_configuration():
    expect_line(run("-v"), '{"r":{"v":"0.2.7.40"}}')
    expect_line(run("--version", "--conf", "/nonexistent/keel.ini", "sig", "get"), '{"r":{"v":"0.2.7.40"}}')


def test_no_arguments():
    expect_line(run(), '{"e":{"code":2}}')


def test_global_help():
    for flag in ("-h", "--help"):
        r = run(flag, "sig", "get")
        assert (r.returncode, r.stdout, r.stderr) == (0, GLOBAL_HELP, "")


def test_unknown_global_option_ends_with_status_1():
    r = run("--nosuch", "sig", "get")
    assert r.returncode == 1
    assert r.stderr == "error: unknown option `--nosuch`\n"
    assert r.stdout == GLOBAL_HELP


def test_missing_configuration():
    expect_line(run("sig", "get"), '{"e":{"code":2}}')
    expect_line(run("-c", "/nonexistent/keel.ini", "sig", "get"), '{"e":{"code":2}}')


def test_unknown_module_and_missing_action(conf):
    path, _ = conf
    expect_line(run("-c", str(path), "nosuch", "get"), '{"e":{"code":2}}')
    expect_line(run("-c", str(path), "sig"), '{"e":{"code":2}}')
    expect_line(run("-c", str(path), "sig", "-v"), '{"e":{"code":2}}')
    expect_line(run("-c", str(path), "sig", "nosuch"), '{"e":{"code":2}}')


def paths_of(var):
    return (f'"p":{{"xdn":"{var}/keel.xdb","xapp":"{var}/app.xdb","xmal":"{var}/mal.xdb",'
            f'"xr":"{var}/keel.xr","appid":"{var}/app.id"}}')


def test_sig_get(conf):
    path, var = conf
    expect_line(run("-c", str(path), "sig", "get"), '{"r":{' + paths_of(var) + "}}")
    # Options after the action and unknown options are taken alike.
    expect_line(run("--conf=" + str(path), "sig", "--nosuch", "get", "-v"),
                '{"r":{"v":{"xdn":0,"xapp":0,"xmal":0,"xr":0},' + paths_of(var) + "}}")


def test_sig_help_exits_without_a_line(conf):
    path, _ = conf
    r = run("-c", str(path), "sig", "get", "-h")
    assert (r.returncode, r.stdout, r.stderr) == (0, SIG_HELP, "")


def test_option_errors(conf):
    path, _ = conf
    cases = [
        (["sig", "set", "-f", "x", "-t"], "error: option `-t` requires a value\n"),
        (["sig", "set", "--type=3x"], "error: option `--type` expects an integer value\n"),
        (["sig", "get", "--file"], "error: option `--file` requires a value\n"),
    ]
    for args, err in cases:
        r = run("-c", str(path), *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", err), args


def test_sig_set_refusals(conf, tmp_path):
    path, _ = conf
    data = tmp_path / "app.xdb"
    data.write_bytes(b"\x01" * 100)
    c = ["-c", str(path), "sig", "set"]
    expect_line(run(*c, "-t", "5", "-f", str(data)), '{"e":{"code":2}}')
    expect_line(run(*c, "-t", "0", "-f", str(data)), '{"e":{"code":2}}')
    expect_line(run(*c, "-t", "3"), '{"e":{"code":2}}')
    expect_line(run(*c), '{"e":{"code":2}}')
    # A file that cannot be read fails before the slot is touched.
    expect_line(run(*c, "-t", "3", "-f", str(tmp_path / "missing")), '{"e":{"code":1}}')
    # Without the modules the slot never reads empty: the load fails.
    expect_line(run(*c, "-t", "3", "-f", str(data)), '{"e":{"code":1}}')


def test_conf_falls_back_to_the_file_beside_the_program(tmp_path):
    sbin = tmp_path / "usr" / "sbin"
    sbin.mkdir(parents=True)
    exe = sbin / "keelctl"
    shutil.copy(KEELCTL, exe)
    var = tmp_path / "v"
    (sbin / "keel.ini").write_text(f"[keel]\nvar = {var}\n")
    r = run("-c", str(tmp_path / "missing.ini"), "sig", "get", exe=str(exe))
    expect_line(r, '{"r":{' + paths_of(var) + "}}")
    # A file that exists but does not load is passed over as well.
    bad = tmp_path / "bad.ini"
    bad.write_text("[keel\nthis is = not [an ini\n")
    r = run("-c", str(bad), "sig", "get", exe=str(exe))
    assert r.stdout == '{"r":{' + paths_of(var) + "}}\n"


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "folder"])
def test_conf_that_is_not_a_regular_file_is_passed_over(tmp_path, kind):
    sbin = tmp_path / "usr" / "sbin"
    sbin.mkdir(parents=True)
    exe = sbin / "keelctl"
    shutil.copy(KEELCTL, exe)
    var = tmp_path / "v"
    (sbin / "keel.ini").write_text(f"[keel]\nvar = {var}\n")
    if kind == "fifo":
        conf = tmp_path / "keel.fifo"
        os.mkfifo(conf)
    elif kind == "folder":
        conf = tmp_path / "keel.d"
        conf.mkdir()
        (conf / "keel.ini").write_text("[keel]\nvar = /wrong\n")
    else:
        conf = kind
    # Neither blocks (a FIFO without a writer, an endless device) nor loads as
    # an empty configuration: the file beside the program is used.
    r = run("-c", str(conf), "sig", "get", exe=str(exe))
    expect_line(r, '{"r":{' + paths_of(var) + "}}")


def test_line_is_utf8_whatever_the_configuration_holds(tmp_path):
    var = tmp_path / "v"
    path = tmp_path / "keel.ini"
    path.write_bytes(b"[keel]\nvar = " + bytes(var) + b"/caf\xe9\xff\xc3\n")
    r = subprocess.run([KEELCTL, "-c", str(path), "sig", "get"], capture_output=True, timeout=60)
    assert r.returncode == 0, r
    line = r.stdout.decode("utf-8")  # strict: fails on a stray byte
    doc = json.loads(line)
    assert doc["r"]["p"]["appid"] == f"{var}/caf\ufffd\ufffd\ufffd/app.id"


def test_programs_started_as_root_search_only_root_folders(tmp_path):
    bin_dir = tmp_path / "bin"
    lib_dir = tmp_path / "lib"
    bin_dir.mkdir()
    lib_dir.mkdir()
    seen = tmp_path / "seen"
    for prog in ("killall", "rmmod"):  # stand-ins: keel off starts them, nothing else
        script = bin_dir / prog
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$LD_LIBRARY_PATH" >> {seen}\n')
        script.chmod(0o755)
    path = tmp_path / "keel.ini"
    path.write_text(f"[keel]\nbin = {bin_dir}\nlib = {lib_dir}\nrun = {tmp_path}\n")

    def library_path(setup):
        shutil.rmtree("/tmp/keel", ignore_errors=True)
        if os.path.islink("/tmp/keel"):
            os.unlink("/tmp/keel")
        setup()
        seen.write_text("")
        r = run("-c", str(path), "keel", "off")
        assert r.stdout.startswith("{"), r
        paths = set(seen.read_text().split())
        assert len(paths) == 1, paths  # every program got the same
        return paths.pop(), r.stderr

    def folder(mode, owner=0):
        def setup():
            os.mkdir("/tmp/keel")
            os.chmod("/tmp/keel", mode)
            os.chown("/tmp/keel", owner, owner)
        return setup

    assert library_path(lambda: None) == (str(lib_dir), "")
    assert library_path(folder(0o755)) == (f"{lib_dir}:/tmp/keel", "")
    for setup, why in ((folder(0o777), "writable by group or others"),
                       (folder(0o775), "writable by group or others"),
                       (folder(0o755, 65534), "not owned by root"),
                       (lambda: os.symlink(lib_dir, "/tmp/keel"), "a symbolic link in a folder others can change")):
        got, err = library_path(setup)
        assert got == str(lib_dir)
        assert f"/tmp/keel left out of LD_LIBRARY_PATH: {why}" in err
    shutil.rmtree("/tmp/keel", ignore_errors=True)
    os.path.islink("/tmp/keel") and os.unlink("/tmp/keel")


def test_no_shell_entry_point():
    undefined = subprocess.run(["nm", "-D", "--undefined-only", KEELCTL], capture_output=True,
                               text=True, check=True).stdout
    names = {line.split()[-1].split("@")[0] for line in undefined.splitlines() if line.strip()}
    assert not names & {"popen", "system", "execl", "execlp", "execle"}, names


def transfer(tmp_path, type_, data):
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    out = tmp_path / "bulk"
    out.write_bytes(b"")
    r = subprocess.run([TXN_DUMP, str(type_), str(src), str(out)], capture_output=True, text=True)
    return r, out.read_bytes()


@pytest.mark.parametrize("size", [0, 1, 15, 1024, 1041, 70000])
@pytest.mark.parametrize("type_,magic,slot", [(1, 0xbadddaf9, 0), (2, 0x503f6eb7, 0),
                                              (3, 0xbadddaf9, 2), (4, 0xbadddaf9, 1)])
def test_transfer_bytes(tmp_path, size, type_, magic, slot):
    data = bytes((i * 131 + 7) & 0xff for i in range(size))
    r, written = transfer(tmp_path, type_, data)
    assert r.returncode == 0 and r.stdout == f"{size}\n", r
    assert len(written) == 16 + size
    hdr = struct.unpack("<IIII", written[:16])
    crc = zlib.crc32(data) if size else 0
    assert hdr == (magic, slot, size, crc)
    assert written[16:] == data


def test_transfer_refusals(tmp_path):
    r, written = transfer(tmp_path, 5, b"abc")
    assert r.returncode == 1 and written == b""
    r = subprocess.run([TXN_DUMP, "1", str(tmp_path / "missing"), str(tmp_path / "bulk")],
                       capture_output=True, text=True)
    assert r.stdout == "-1\n"


def action_block(*actions):
    return "\nACTION:\n\n" + "".join(f"    {a}\n" for a in actions) + "\nARGS:\n"


FEATURE_HELP = {
    "qoe": (
        "Usage: keeltool qoe <ACTION> [ARGS]\n"
        "\nBrief:\n"
        "\n"
        "    -h, --help            show this help message and exit\n"
        "    -v, --version         \n"
        "    --ctrl                The control function\n"
        "    --profile=<str>       \n"
        "    --fine-tune=<str>     \n"
        "    --bw                  \n"
        "    --up=<int>            \n"
        "    --dw=<int>            \n"
        "\n\n"
    ),
    "qos": (
        "Usage: keeltool qos <ACTION> [ARGS]\n"
        "   or: keeltool qos on\n"
        "   or: keeltool qos off\n"
        "   or: keeltool qos get\n"
        "   or: keeltool qos set\n"
        "\nBrief:\n"
        "\n"
        "    -h, --help    show this help message and exit\n"
        "    --lm=<str>    rate limit function\n"
        "    --mac=<str>   mac address\n"
        "    --up=<str>    upstream queue id\n"
        "    --dw=<str>    downstream queue id\n"
        "    --rate=<str>  queue limit rate\n"
        "\n\n"
    ),
    "iam": (
        "Usage: keelctl iam <ACTION> [ARGS]\n"
        + action_block("on", "off", "get", "set", "clear") + "\n"
        "    -h, --help            show this help message and exit\n"
        "    --redirect-ip=<str>   \n"
        "    --input-json=<str>    \n"
    ),
    "ss": (
        "Usage: keelctl ss <ACTION> [ARGS]\n"
        + action_block("on", "off", "get", "set", "del") + "\n"
        "    -h, --help    show this help message and exit\n"
        "    --en          \n"
        "    --mode=<str>  \n"
        "    --mac=<str>   \n"
        "    --name=<str>  \n"
    ),
    "gc": (
        "Usage: keelctl gc <ACTION> [ARGS]\n"
        + action_block("on", "off", "get", "set", "del", "clear") + "\n"
        "    -h, --help        show this help message and exit\n"
        "    --en              \n"
        "    --mac=<str>       \n"
        "    --name=<str>      \n"
        "    --absolute=<str>  \n"
        "    --relative=<int>  \n"
    ),
    "lm": (
        "Usage: keelctl lm <ACTION> [ARGS]\n"
        + action_block("on", "off", "get", "set", "del", "clear") + "\n"
        "    -h, --help    show this help message and exit\n"
        "    --en          \n"
        "    --mac=<str>   \n"
        "    --ip=<str>    \n"
        "    --up=<int>    \n"
        "    --dw=<int>    \n"
    ),
    "nei": (
        "Usage: keelctl nei <ACTION> [ARGS]\n"
        + action_block("get") + "\n"
        "    -h, --help    show this help message and exit\n"
    ),
    "cs": (
        "Usage: keelctl cs <ACTION> [ARGS]\n"
        + action_block("on", "off", "get") + "\n"
        "    -h, --help    show this help message and exit\n"
    ),
}


@pytest.mark.parametrize("module", sorted(FEATURE_HELP))
def test_feature_module_help(conf, module):
    path, _ = conf
    for args in (["-h"], ["get", "--help"], ["--nosuch", "-h", "set"]):
        r = run("-c", str(path), module, *args)
        assert (r.returncode, r.stdout, r.stderr) == (0, FEATURE_HELP[module], ""), args


def machine_gate():
    """What the running test answers here: 100 when nothing of the framework
    runs, 101 where the module list cannot be read (pktor and hostor then
    count as loaded), None when parts of it run."""
    comms = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                comms.add(f.read().strip())
        except OSError:
            pass
    if comms & {"keel_service", "keellogd"} or os.path.isdir("/proc/keel") \
            or os.path.isdir("/proc/flowlogk"):
        return None
    try:
        with open("/proc/modules") as f:
            if any(line.split()[0] in ("pktor", "hostor") for line in f if line.strip()):
                return None
    except OSError:
        return 101
    return 100


def test_feature_modules_exit_statuses(conf):
    path, _ = conf
    c = ["-c", str(path)]
    # no action, an unknown action: 2 before the running test
    for module in ("qoe", "iam", "ss", "gc", "lm", "nei", "cs"):
        expect_line(run(*c, module), '{"e":{"code":2}}')
        expect_line(run(*c, module, "--en"), '{"e":{"code":2}}')
    # qos parses and always answers 2
    for args in (["qos", "on"], ["qos", "get", "--mac", "x"], ["qos"]):
        expect_line(run(*c, *args), '{"e":{"code":2}}')
    gate = machine_gate()
    if gate is None:
        pytest.skip("parts of the framework run here")
    for module in ("qoe", "iam", "ss", "gc", "lm", "nei", "cs"):
        for action in ("get", "set", "nosuch"):
            expect_line(run(*c, module, action), '{"e":{"code":%d}}' % gate)


def test_feature_option_errors(conf):
    path, _ = conf
    cases = [
        (["lm", "set", "--up", "x"], "error: option `--up` expects an integer value\n"),
        (["lm", "set", "--dw=4294967296"], "error: option `--dw` numerical result out of range\n"),
        (["gc", "set", "--relative"], "error: option `--relative` requires a value\n"),
        (["qoe", "set", "--up=1.5"], "error: option `--up` expects an integer value\n"),
        (["ss", "set", "--mac"], "error: option `--mac` requires a value\n"),
    ]
    for args, err in cases:
        r = run("-c", str(path), *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", err), args
