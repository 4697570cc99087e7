"""scripts/run.sh's and scripts/build.sh's command lines: options without
their value, combinations that do nothing, a second run while one runs, a
start that fails before it touches the last run's logs. None of these
builds or starts a network."""
import argparse
import fcntl
import importlib.util
import io
import os
import pathlib
import shutil
import subprocess
import tempfile

from fwtest import SOURCE_DIR, run_as

RUN = os.path.join(SOURCE_DIR, "scripts", "run.sh")
BUILD = os.path.join(SOURCE_DIR, "scripts", "build.sh")


def sh(*args):
    return subprocess.run(["bash", *[str(a) for a in args]], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


def test_usage_errors(tmp_path):
    state = tmp_path / "state"
    for argv, says in [
        (["--duration"], "--duration needs a value"),
        (["--enter"], "--enter needs a value"),
        (["--root"], "--root needs a value"),
        (["--no-build", "--duration", "5s"], "--duration takes whole seconds"),
        (["--kernel", "--no-run", "--no-build"], "nothing to do"),
        (["--no-run", "--no-build"], "nothing to do"),
        (["--no-run", "--kernel"], "--no-run builds and stages only"),
        (["--bogus"], "unknown option --bogus"),
    ]:
        r = sh(RUN, "--state", state, *argv)
        assert r.returncode == 2, (argv, r.stdout, r.stderr)
        assert says in r.stderr, (argv, r.stderr)
        assert "unbound variable" not in r.stderr, argv
    # Nothing was started or built.
    assert not (state / "runner.pid").exists() and not (state / "logs").exists()
    r = sh(RUN, "--help")
    assert r.returncode == 0 and "--duration N" in r.stdout


def test_build_help_and_errors():
    r = sh(BUILD, "--help")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert "--no-setup" in r.stdout and "--no-stage" in r.stdout
    r = sh(BUILD, "--target")
    assert r.returncode == 2 and "--target needs a value" in r.stderr, r.stderr
    assert "unbound variable" not in r.stderr


def last_run(state):
    """What a finished run leaves, and what a running one holds."""
    logs = state / "logs"
    logs.mkdir(parents=True)
    (logs / "summary.txt").write_text("the last run's summary\n")
    (state / "runner.pid").write_text("4242\n")
    (state / "nodes").write_text("router 4243 10.77.0.4\n")
    return {p: p.read_text() for p in (logs / "summary.txt", state / "runner.pid",
                                       state / "nodes")}


def test_second_run_is_refused(tmp_path):
    state = tmp_path / "state"
    kept = last_run(state)
    # The lock a running scripts/run.sh holds for its state folder.
    with open(state / "run.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = sh(RUN, "--no-build", "--root", tmp_path / "root", "--standins",
               tmp_path / "standins", "--state", state, "--duration", "1")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "another scripts/run.sh is running" in r.stderr
    assert {p: p.read_text() for p in kept} == kept


def test_failed_start_keeps_the_last_logs(tmp_path):
    state = tmp_path / "state"
    kept = last_run(state)
    (state / "runner.pid").unlink()
    (state / "nodes").unlink()
    del kept[state / "runner.pid"], kept[state / "nodes"]
    r = sh(RUN, "--no-build", "--root", "/nonexistent", "--standins", "/nonexistent",
           "--state", state, "--duration", "1")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "no staged image in /nonexistent" in r.stderr
    assert {p: p.read_text() for p in kept} == kept


def test_summary_says_lanprobe_was_stopped():
    """A lanprobe search that the run's end cut short reads as stopped, not
    as a crash."""
    spec = importlib.util.spec_from_file_location(
        "homenet", os.path.join(SOURCE_DIR, "tools", "homenet", "homenet.py"))
    homenet = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(homenet)
    args = argparse.Namespace(root="/nonexistent", standins=None, duration=0, kernel=False,
                              log_dir=None, state_dir=None)
    for result, row in [((-9, []), ("stopped", "was stopped by the end of the run")),
                        ((0, []), ("exit 0", "0 found")),
                        (False, ("not run", "the run ended before its turn"))]:
        stream = io.StringIO()
        net = homenet.HomeNet(args, homenet.Output(stream))
        net.router = homenet.Router(net, None)
        net.router.lanprobe_result = result
        net.summary()
        lanprobe = [l.split("  ") for l in stream.getvalue().splitlines()
                    if l.startswith("lanprobe ")]
        assert len(lanprobe) == 1, stream.getvalue()
        cells = [c.strip() for c in lanprobe[0] if c.strip()]
        assert cells[1] == row[0] and cells[2].startswith(row[1]), cells


def checkout(top):
    """A small checkout of its own: the scripts, and a project whose build
    stages one file into each tree, so that a build takes seconds."""
    co = top / "co"
    (co / "scripts").mkdir(parents=True)
    for name in ("run.sh", "build.sh", "stage.sh", "setup.sh"):
        (co / "scripts" / name).write_text(open(os.path.join(SOURCE_DIR, "scripts", name)).read())
    (co / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(co NONE)\n"
        "install(FILES CMakeLists.txt DESTINATION usr/sbin COMPONENT image)\n"
        "install(FILES CMakeLists.txt DESTINATION usr/bin COMPONENT standins)\n")
    return co


def hold(path, how):
    f = open(path, "a")
    fcntl.flock(f, how | fcntl.LOCK_NB)
    return f


def test_build_is_refused_while_a_run_uses_the_image(tmp_path):
    co = checkout(tmp_path)
    (co / "out" / "run").mkdir(parents=True)
    with hold(co / "out" / "run" / "run.lock", fcntl.LOCK_EX):
        r = sh(co / "scripts" / "build.sh", "--no-setup")
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert "build.sh: scripts/run.sh is running the staged image of out/rootfs" in r.stderr
        # Refused before anything was built or staged.
        assert not (co / "out" / "build").exists() and not (co / "out" / "rootfs").exists()
        # A build that stages nothing the run uses goes on.
        r = sh(co / "scripts" / "build.sh", "--no-setup", "--no-stage")
        assert r.returncode == 0, r.stderr
    # Nothing runs: the build stages.
    r = sh(co / "scripts" / "build.sh", "--no-setup")
    assert r.returncode == 0, r.stderr
    for step in ("build: configuring out/build/native", "build: building",
                 "build: native staged into out/rootfs"):
        assert step in r.stdout, r.stdout
    assert (co / "out" / "rootfs" / "usr" / "sbin" / "CMakeLists.txt").exists()


def test_run_builds_under_its_own_lock_and_a_staging_build_blocks_a_run(tmp_path):
    co = checkout(tmp_path)
    # run.sh's own build is not refused by the lock run.sh holds.
    r = sh(co / "scripts" / "run.sh", "--no-setup", "--duration", "1")
    assert "build: native staged into out/rootfs" in r.stdout, (r.stdout, r.stderr)
    assert "is running the staged image" not in r.stderr
    assert r.returncode == 1 and "no staged image in" in r.stderr, r.stderr
    # While a build stages (it holds the lock shared), no run starts.
    with hold(co / "out" / "run" / "run.lock", fcntl.LOCK_SH):
        r = sh(co / "scripts" / "run.sh", "--no-build", "--duration", "1")
    assert r.returncode == 1 and "scripts/build.sh is staging its image" in r.stderr, r.stderr
    # A run with a state folder of its own on the checkout's image is
    # refused too while a build stages it.
    with hold(co / "out" / "run" / "run.lock", fcntl.LOCK_SH):
        r = sh(co / "scripts" / "run.sh", "--no-build", "--state", tmp_path / "s2",
               "--duration", "1")
    assert r.returncode == 1 and "runs the image of out/rootfs" in r.stderr, r.stderr


def test_needs_root_before_anything_else():
    # Somewhere another user can read (pytest's folders are root's own).
    top = pathlib.Path(tempfile.mkdtemp(prefix="run-noroot-", dir="/tmp"))
    try:
        co = checkout(top)
        for d, _, files in os.walk(top):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o755)
        for argv in ([], ["--no-build", "--duration", "1"], ["--enter", "router"]):
            r = run_as(65534, "bash", co / "scripts" / "run.sh", *argv,
                       stdin=subprocess.DEVNULL, timeout=60)
            assert r.returncode == 1, (argv, r.stdout, r.stderr)
            assert r.stderr == "run.sh: needs root (network namespaces, mounts)\n", \
                (argv, r.stderr)
            assert r.stdout == ""
        assert not (co / "out").exists()
    finally:
        shutil.rmtree(top)


def test_enter_after_a_run_killed_hard(tmp_path):
    """A run killed by SIGKILL leaves its files; its lock is gone with it."""
    state = tmp_path / "state"
    last_run(state)
    (state / "run.lock").touch()
    r = sh(RUN, "--state", state, "--enter", "router", "true")
    assert r.returncode == 1 and "no network is running" in r.stderr, r.stderr


def test_package_check_is_one_query(tmp_path):
    """scripts/setup.sh asks dpkg once and installs exactly what is not
    installed and configured."""
    co = tmp_path / "co"
    (co / "scripts").mkdir(parents=True)
    (co / "deps").mkdir()
    (co / "scripts" / "setup.sh").write_text(
        open(os.path.join(SOURCE_DIR, "scripts", "setup.sh")).read())
    (co / "deps" / "a.txt").write_text("fine  # a comment\nhalf\narchall\nheld\n"
                                       "gone\nfine:armhf\nother:armhf\n")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    log = tmp_path / "calls"
    fakes = {
        "dpkg-query": 'echo "dpkg-query $*" >> LOG\n'
                      'printf "%s\\n" "fine:amd64 ii " "half:amd64 iU " "archall:all ii " '
                      '"held:amd64 hi " "fine:armhf ii " "other:amd64 ii "',
        "dpkg": 'case "$1" in --print-architecture) echo amd64 ;; '
                '--print-foreign-architectures) echo armhf ;; esac',
        "apt-get": 'echo "apt-get $*" >> LOG',
    }
    for name, body in fakes.items():
        (bin_ / name).write_text("#!/bin/sh\n" + body.replace("LOG", str(log)) + "\n")
        os.chmod(bin_ / name, 0o755)
    env = dict(os.environ, PATH=f"{bin_}:/usr/bin:/bin")
    r = subprocess.run(["bash", co / "scripts" / "setup.sh"], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    calls = log.read_text().splitlines()
    assert sum(c.startswith("dpkg-query") for c in calls) == 1, calls
    install = [c for c in calls if c.startswith("apt-get") and " install " in c]
    assert len(install) == 1, calls
    assert install[0].split()[-4:] == ["gone", "half", "held", "other:armhf"], install
