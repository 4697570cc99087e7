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
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from fwtest import SOURCE_DIR, run_as, wait_for


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False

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
        (["--no-build", "--duration", ""], "--duration needs a value"),
        (["--no-build", "--generator", "scons"], "unknown generator scons (ninja or make)"),
        (["--enter", "kitchen"], "--enter: no node kitchen (master, node-a"),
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
    for argv, says in [
        (["--target"], "--target needs a value"),
        (["--target", "mips"], "unknown target mips (native or armhf)"),
        # The sanitizer tree is never staged (it would replace the image).
        (["--target", "asan"], "the sanitizer build is --flavor asan"),
        (["--flavor", "tsan"], "unknown flavor tsan"),
        (["--generator", "bazel"], "unknown generator bazel (ninja or make)"),
    ]:
        r = sh(BUILD, "--no-setup", *argv)
        assert r.returncode == 2, (argv, r.stdout, r.stderr)
        assert says in r.stderr, (argv, r.stderr)
        assert r.stdout == "" and "unbound variable" not in r.stderr, (argv, r.stdout)


def test_run_checks_the_target_first(tmp_path):
    """A target that is not run is refused before any lock, build or
    network, without root as with it."""
    state = tmp_path / "state"
    for argv, says in [
        (["--target", "mips", "--no-build"], "unknown target mips"),
        (["--target", "mips"], "unknown target mips"),
        (["--target", "asan"], "the sanitizer build is scripts/build.sh --flavor asan"),
        (["--target", "asan", "--no-run"], "the sanitizer build is scripts/build.sh --flavor asan"),
        (["--target", "armhf", "--no-build"], "only the native image runs here"),
    ]:
        r = sh(RUN, "--state", state, *argv)
        assert r.returncode == 2, (argv, r.stdout, r.stderr)
        assert says in r.stderr and r.stdout == "", (argv, r.stdout, r.stderr)
    assert not state.exists()


def test_help_and_unknown_arguments_of_test_and_setup(tmp_path):
    """Neither starts its work for --help or an argument it does not take.
    Run in a copy whose setup and build do nothing, so that a script that
    ignored its arguments ends in seconds."""
    co = tmp_path / "co"
    (co / "scripts").mkdir(parents=True)
    for name in ("test.sh", "setup.sh"):
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", name), co / "scripts" / name)
    (co / "deps").mkdir()
    (co / "deps" / "a.txt").write_text("bash\n")  # installed: nothing to do
    for name, what in (("test.sh", "the whole run"), ("setup.sh", "install what is missing")):
        for flag in ("--help", "-h"):
            r = sh(co / "scripts" / name, flag)
            assert r.returncode == 0 and r.stderr == "", (name, flag, r.stderr)
            assert what in r.stdout and f"scripts/{name} --help" in r.stdout, (name, r.stdout)
        for argv in (["--bogus"], ["native"], ["--help", "x"][::-1]):
            r = sh(co / "scripts" / name, *argv)
            assert r.returncode == 2, (name, argv, r.stdout, r.stderr)
            assert r.stderr == f"{name}: unknown argument {argv[0]} (it takes none; see --help)\n", \
                (name, r.stderr)
            assert r.stdout == "", (name, r.stdout)
    assert not (co / "out").exists()


def script(name):
    return os.path.join(SOURCE_DIR, "scripts", name)


def test_other_scripts_name_what_is_wrong(tmp_path):
    """Each bad command line ends in one line naming the bad part and
    status 2, never in bash's or Python's own errors; --help answers."""
    nothing = tmp_path / "nothing"
    for argv, says in [
        (["bash", script("check-elf-arch.sh")], "usage: "),
        (["bash", script("check-elf-arch.sh"), "out/rootfs"], "usage: "),
        (["bash", script("bench.sh"), "-j"], "bench.sh: -j takes a number of build jobs"),
        (["bash", script("bench.sh"), "-j", "x"], "-j takes a number of build jobs above 0, not x"),
        (["bash", script("bench.sh"), "--bogus"], "bench.sh: unknown argument --bogus"),
        (["bash", script("fuzz.sh"), "-m", "0"], "fuzz.sh: -m takes a whole number above 0, not '0'"),
        (["bash", script("fuzz.sh"), "-m", "x"], "fuzz.sh: -m takes a whole number above 0, not 'x'"),
        (["bash", script("fuzz.sh"), "-j", "0"], "fuzz.sh: -j takes a whole number above 0, not '0'"),
        (["bash", script("fuzz.sh"), "-m"], "fuzz.sh: -m needs a value"),
        (["bash", script("fuzz.sh"), "-b", nothing], f"fuzz.sh: -b: no build tree at {nothing}"),
        (["bash", script("fuzz.sh"), "-q"], "fuzz.sh: unknown option -q"),
        # checked before anything is made; never the machine's shared /tmp
        (["bash", script("fuzz.sh"), "-o", tmp_path / "fz1", "-m", "0"],
         "fuzz.sh: -m takes a whole number above 0, not '0'"),
        (["bash", script("fuzz.sh"), "-o", "/tmp/fuzz-out-of-a-test"],
         "fuzz.sh: -o: /tmp/fuzz-out-of-a-test is in a folder every user shares"),
        (["bash", script("fuzz_coverage.sh"), "--bogus"], "fuzz_coverage.sh: unknown option --bogus"),
        (["bash", script("fuzz_coverage.sh"), "-j", "x", "t", "f"],
         "fuzz_coverage.sh: -j takes a whole number above 0, not 'x'"),
        (["bash", script("fuzz_coverage.sh"), "t"], "give pairs of a target and a function regex"),
        (["bash", BUILD, "--no-setup", "--flavor", "asan", "--target", "armhf"],
         "--flavor asan builds for this machine only; it does not go with --target armhf"),
        (["bash", BUILD, "--no-setup", "--target", "armhf", "--flavor", "asan"],
         "--flavor asan builds for this machine only; it does not go with --target armhf"),
        (["/usr/bin/python3", script("image-needs.py"), tmp_path, "--check",
          os.path.join(SOURCE_DIR, "README.md"), "mips"], "--check: no section mips in"),
        (["/usr/bin/python3", script("image-needs.py"), tmp_path, "--check", nothing, "armhf"],
         f"--check: cannot read {nothing}: No such file or directory"),
        (["/usr/bin/python3", script("image-needs.py"), nothing], f"no staged tree at {nothing}"),
        (["/usr/bin/python3", script("image-sizes.py"), tmp_path], "usage: image-sizes.py"),
        (["/usr/bin/python3", script("image-sizes.py"), nothing, tmp_path],
         f"image-sizes: no build tree at {nothing}"),
    ]:
        r = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        assert r.returncode == 2, (argv, r.stdout, r.stderr)
        assert says in r.stderr, (argv, r.stderr)
        for wrong in ("unbound variable", "Traceback", "cd: ", "illegal option"):
            assert wrong not in r.stderr, (argv, r.stderr)
    assert not (tmp_path / "fz1").exists() and not os.path.exists("/tmp/fuzz-out-of-a-test")
    for argv, says in [(["bash", script("fuzz.sh"), "-h"], "-m  minutes per target"),
                       (["bash", script("bench.sh"), "--help"], "-j N"),
                       (["/usr/bin/python3", script("image-sizes.py"), "--help"], "KiB")]:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and says in r.stdout and r.stderr == "", (argv, r.stderr)


def test_every_script_answers_help():
    """Every script of scripts/ prints its usage for --help and -h and ends
    with 0, starting nothing; none prints a line of its own code."""
    names = sorted(n for n in os.listdir(os.path.join(SOURCE_DIR, "scripts"))
                   if n.endswith((".sh", ".py")))
    assert "fuzz.sh" in names and "check-elf-arch.sh" in names, names
    for name in names:
        run = "/usr/bin/python3" if name.endswith(".py") else "bash"
        for flag in ("--help", "-h"):
            r = subprocess.run([run, script(name), flag], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            assert r.returncode == 0 and r.stderr == "", (name, flag, r.returncode, r.stderr)
            assert "usage" in r.stdout.lower() or name in r.stdout or "scripts/" in r.stdout, \
                (name, flag, r.stdout)
            for code in ("set -euo", "set -uo", "import ", "#!/"):
                assert code not in r.stdout, (name, flag, r.stdout)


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


def test_summary_rows_of_dexa_and_lanprobe():
    """dexa's row, and lanprobe's when dexa did not start or ended before
    lanprobe's turn (lanprobe searches only while dexa runs)."""
    spec = importlib.util.spec_from_file_location(
        "homenet", os.path.join(SOURCE_DIR, "tools", "homenet", "homenet.py"))
    homenet = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(homenet)
    args = argparse.Namespace(root="/nonexistent", standins=None, duration=0, kernel=False,
                              log_dir=None, state_dir=None)
    for seen_up, failed, dexa_row, lanprobe_row in [
        (False, (1, "dexa: bad ini"), ["dexa", "not started", "exit 1: dexa: bad ini"],
         ["lanprobe", "not run", "dexa did not start; lanprobe searches once dexa is up"]),
        (False, (-11, ""), ["dexa", "not started", "killed by SIGSEGV"],
         ["lanprobe", "not run", "dexa did not start; lanprobe searches once dexa is up"]),
        (True, (0, "bye"), ["dexa", "ended", "exit 0: bye"],
         ["lanprobe", "not run", "dexa ended before its turn"]),
        (False, (None, ""), ["dexa", "not up",
                             "no control port 127.0.0.1:34567 within 20 s of its start"],
         ["lanprobe", "not run", "dexa did not start; lanprobe searches once dexa is up"]),
        (True, None, ["dexa", "running", "control port 127.0.0.1:34567"],
         ["lanprobe", "not run", "the run ended before its turn"]),
    ]:
        stream = io.StringIO()
        net = homenet.HomeNet(args, homenet.Output(stream))
        net.router = homenet.Router(net, None)
        net.router.dexa = object()
        net.router.dexa_seen_up, net.router.dexa_failed = seen_up, failed
        failed_parts = net.summary()
        rows = {l.split()[0]: [c.strip() for c in l.split("  ") if c.strip()]
                for l in stream.getvalue().splitlines() if l.startswith(("dexa ", "lanprobe "))}
        assert rows["dexa"] == dexa_row and rows["lanprobe"] == lanprobe_row, rows
        assert ("dexa" in failed_parts) == (failed is not None), failed_parts


def checkout(top):
    """A small checkout of its own: the scripts, and a project whose build
    stages one file into each tree, so that a build takes seconds."""
    co = top / "co"
    (co / "scripts").mkdir(parents=True)
    (co / "scripts" / "lib").mkdir()
    for name in ("run.sh", "build.sh", "stage.sh", "setup.sh", "lib/image-lock.sh"):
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


def test_stage_takes_the_run_lock(tmp_path):
    """scripts/stage.sh, as the README gives it, stages out/rootfs only
    while no run uses it, and holds the lock as a build does."""
    co = checkout(tmp_path)
    r = sh(co / "scripts" / "build.sh", "--no-setup", "--no-stage")
    assert r.returncode == 0, r.stderr
    stage = [co / "scripts" / "stage.sh", co / "out" / "build" / "native", co / "out"]
    (co / "out" / "run").mkdir(parents=True)
    with hold(co / "out" / "run" / "run.lock", fcntl.LOCK_EX):
        r = sh(*stage)
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert f"stage.sh: scripts/run.sh is running the staged image of {co}/out/rootfs" \
            in r.stderr, r.stderr
        assert not (co / "out" / "rootfs").exists()
        # The armhf trees are not run: staging them goes on.
        r = sh(*stage, "-armhf")
        assert r.returncode == 0, r.stderr
        assert (co / "out" / "rootfs-armhf" / "usr" / "sbin" / "CMakeLists.txt").exists()
    # Beside another build's staging (a shared hold) it goes on, and while it
    # stages it holds the lock: a run is refused. The staging waits in
    # cmake --install on a fifo the install reads, so it is caught midway.
    with hold(co / "out" / "run" / "run.lock", fcntl.LOCK_SH):
        r = sh(*stage)
        assert r.returncode == 0, r.stderr
    fifo = tmp_path / "gate"
    os.mkfifo(fifo)
    (co / "gate.cmake").write_text(f'execute_process(COMMAND cat "{fifo}")\n')
    with open(co / "CMakeLists.txt", "a") as f:
        f.write("install(SCRIPT gate.cmake COMPONENT image)\n")
    r = sh(co / "scripts" / "build.sh", "--no-setup", "--no-stage")
    assert r.returncode == 0, r.stderr
    p = subprocess.Popen(["bash", *[str(a) for a in stage]], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        gate = open(fifo, "w")  # opens once the install waits on it
        r = sh(co / "scripts" / "run.sh", "--no-build", "--duration", "1")
        assert r.returncode == 1 and "scripts/build.sh is staging its image" in r.stderr, \
            r.stderr
        gate.close()
        assert p.wait(60) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_enter_while_a_run_sets_up(tmp_path):
    """A run holds its lock from its build on, before its nodes are listed:
    --enter says so, instead of that no network runs."""
    state = tmp_path / "state"
    state.mkdir()
    with hold(state / "run.lock", fcntl.LOCK_EX):
        r = sh(RUN, "--state", state, "--enter", "router", "true")
    assert r.returncode == 1, r.stderr
    assert "has no nodes up (it is still building or setting up its network, or stopping it)" \
        in r.stderr, r.stderr
    # A build staging (shared) is no run.
    with hold(state / "run.lock", fcntl.LOCK_SH):
        r = sh(RUN, "--state", state, "--enter", "router", "true")
    assert r.returncode == 1 and "no network is running" in r.stderr, r.stderr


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


def small_suite(top):
    """A checkout with scripts/test.sh and a project of one test, which
    leaves a file named by $LEAVE in /tmp when that is set; its setup and
    build take a second."""
    co = top / "co"
    (co / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "test.sh"), co / "scripts" / "test.sh")
    (co / "scripts" / "setup.sh").write_text("exit 0\n")
    (co / "scripts" / "build.sh").write_text(
        'here=$(cd "$(dirname "$0")/.." && pwd)\nflavor=native\n'
        'case "${1:-}" in --flavor|--target) flavor=$2 ;; esac\n'
        'cmake -S "$here" -B "$here/out/build/$flavor" >/dev/null\n')
    (co / "leave.sh").write_text('[ -z "$LEAVE" ] || echo left > "/tmp/$LEAVE"\n')
    (co / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(co NONE)\nenable_testing()\n"
        "add_test(NAME leaves COMMAND sh ${CMAKE_SOURCE_DIR}/leave.sh)\n"
        "set_tests_properties(leaves PROPERTIES LABELS unit)\n")
    return co


def test_a_second_test_run_in_one_checkout_waits_for_the_first(tmp_path):
    """Two scripts/test.sh in one checkout (two CI jobs on one runner's
    checkout, or a user who starts it again): the second says it waits and
    leaves the first's logs and scratch folders alone; it runs when the
    first has ended, and both pass."""
    co = small_suite(tmp_path)
    held = co / "hold"
    held.write_text("")
    # The first run's builds wait while the file is there.
    (co / "scripts" / "build.sh").write_text(
        'here=$(cd "$(dirname "$0")/.." && pwd)\nflavor=native\n'
        'case "${1:-}" in --flavor|--target) flavor=$2 ;; esac\n'
        'touch "$here/started"\n'
        'while [ -e "$here/hold" ]; do sleep 0.1; done\n'
        'cmake -S "$here" -B "$here/out/build/$flavor" >/dev/null\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("FW_")}
    first = subprocess.Popen(["bash", co / "scripts" / "test.sh"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, text=True,
                             start_new_session=True)
    second = None
    try:
        assert wait_for(lambda: (co / "started").exists(), 120), "the first run did not build"
        mine = co / "out" / "test-logs" / "the-first-run-s"
        mine.write_text("kept\n")
        second = subprocess.Popen(["bash", co / "scripts" / "test.sh"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                  text=True, start_new_session=True)
        line = second.stderr.readline()
        assert "test.sh: another run of the tests is using this checkout" in line, line
        assert "waiting for it to end" in line, line
        assert second.poll() is None and first.poll() is None
        assert mine.read_text() == "kept\n"
        held.unlink()
        out, err = first.communicate(timeout=300)
        assert first.returncode == 0, (out, err)
        assert "tests: 2 passed, 0 failed" in out, out
        out, err = second.communicate(timeout=300)
        assert second.returncode == 0, (out, err)
        assert "test.sh: the other run ended; starting" in err, err
        assert "tests: 2 passed, 0 failed" in out, out
    finally:
        for p in (first, second):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def test_the_test_run_checks_that_tmp_is_left_alone():
    """scripts/test.sh runs the tests with a /tmp of their own and fails
    when they leave anything there; the machine's /tmp (here the node's)
    never sees it, and what other processes write there meanwhile does not
    count."""
    # Outside /tmp, as a checkout is (the node's own /data).
    if not os.path.ismount("/data"):
        pytest.skip("needs the runner node's /data (run through ctest)")
    top = pathlib.Path(tempfile.mkdtemp(dir="/data"))
    try:
        co = small_suite(top)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FW_")}
        for leave in ("", "leftover-of-a-test"):
            before = sorted(os.listdir("/tmp"))
            # Another process on the machine writes /tmp while the run runs.
            other = "written-by-another-service"
            r = subprocess.run(["bash", co / "scripts" / "test.sh"], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, timeout=300,
                               env=dict(env, LEAVE=leave),
                               preexec_fn=lambda: open(f"/tmp/{other}", "w").close())
            os.unlink(f"/tmp/{other}")
            assert sorted(os.listdir("/tmp")) == before, (leave, r.stdout)
            assert "tests: 2 passed, 0 failed" in r.stdout, (r.stdout, r.stderr)
            if not leave:
                assert r.returncode == 0, (r.stdout, r.stderr)
                assert "/tmp: unchanged (the tests left nothing there)" in r.stdout, r.stdout
            else:
                assert r.returncode == 1, (r.stdout, r.stderr)
                assert "/tmp: the tests left 1 entries there (kept in out/test-tmp)" in r.stdout
                assert re.search(r"^\S+\s+/tmp/leftover-of-a-test$", r.stdout, re.M), r.stdout
                assert (co / "out" / "test-tmp" / leave).read_text() == "left\n"
    finally:
        shutil.rmtree(top)


def test_system_tests_of_the_test_run_wait_side_by_side():
    """On a one-core machine scripts/test.sh still runs the system tests
    several at once (they mostly wait), in a tier of their own: here three
    that each end only once all three have begun. Each tier's line gives
    the processor time it used."""
    if not os.path.ismount("/data"):
        pytest.skip("needs the runner node's /data (run through ctest)")
    top = pathlib.Path(tempfile.mkdtemp(dir="/data"))
    try:
        co = small_suite(top)
        met = top / "met"
        met.mkdir()
        # Each waits (60 s at most) until every one of the three has begun.
        (co / "meet.sh").write_text(
            'touch "$1/$2"; i=0\n'
            'while [ "$(ls "$1" | wc -l)" -lt 3 ]; do\n'
            '  i=$((i + 1)); [ $i -gt 600 ] && { echo "alone: $(ls "$1")"; exit 1; }; sleep 0.1\n'
            'done\n')
        with open(co / "CMakeLists.txt", "a") as f:
            for n in ("a", "b", "c"):
                f.write(f"add_test(NAME meet_{n} COMMAND sh ${{CMAKE_SOURCE_DIR}}/meet.sh {met} {n})\n"
                        f"set_tests_properties(meet_{n} PROPERTIES LABELS system)\n")
            # A unit test (of the native and the ASan tier) that uses 3 s of
            # processor time, which its tier counts.
            f.write("add_test(NAME burn COMMAND /usr/bin/python3 -c \"import time\n"
                    "while time.process_time() < 3: pass\")\n"
                    "set_tests_properties(burn PROPERTIES LABELS unit)\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("FW_")}
        r = subprocess.run(["taskset", "-c", str(min(os.sched_getaffinity(0))), "bash",
                            co / "scripts" / "test.sh"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=600, env=env)
        assert "on 1 cores, using " in r.stdout, r.stdout
        assert r.returncode == 0, (r.stdout, r.stderr)
        # Each tier's line gives its times and the processor time it used.
        assert re.search(r"^=== tier system: ok \(ended \d+:\d\d \d+ CPU-s\)$", r.stdout, re.M), r.stdout
        m = re.search(r"^=== tier native: ok \(built \d+:\d\d \d+ CPU-s, ended \d+:\d\d (\d+) CPU-s\)$",
                      r.stdout, re.M)
        assert m and int(m.group(1)) >= 3, r.stdout
        assert "tests: 7 passed, 0 failed" in r.stdout, r.stdout
        assert sorted(os.listdir(met)) == ["a", "b", "c"]
    finally:
        shutil.rmtree(top)


def test_run_names_a_state_folder_it_cannot_make():
    """--state that cannot be a folder: one line and status 2, no raw
    mkdir error."""
    if os.getuid() != 0:
        pytest.skip("run.sh needs root before it looks at its state folder")
    r = sh(RUN, "--no-build", "--state", "/proc/nope", "--duration", "1")
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stderr == "run.sh: --state: /proc/nope cannot be made a folder this user writes\n", r.stderr


def test_summary_of_a_run_stopped_during_set_up():
    """A stop during set-up says so: parts that never had their turn are
    not counted as failed, and the printer is shown published only when
    avahi published it."""
    spec = importlib.util.spec_from_file_location(
        "homenet", os.path.join(SOURCE_DIR, "tools", "homenet", "homenet.py"))
    homenet = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(homenet)
    args = argparse.Namespace(root="/nonexistent", standins=None, duration=0, kernel=False,
                              log_dir=None, state_dir=None)
    for stopped, published, result in [
            ("SIGINT", False, "result: the run was stopped during set-up (by SIGINT), before "
                              "every part had started; the rows show how far it came"),
            (None, False, "parts failed: "),
            (None, True, "parts failed: ")]:
        stream = io.StringIO()
        net = homenet.HomeNet(args, homenet.Output(stream))
        net.router = homenet.Router(net, None)
        net.peers = homenet.LanPeers(net, None, None)
        net.peers.printer_published = published
        net.stopped_in_setup = stopped
        net.summary()
        out = stream.getvalue()
        assert result in out, out
        assert "parts failed" not in out or not stopped, out
        printer = [c.strip() for c in next(l for l in out.splitlines()
                                           if l.startswith("printer ")).split("  ") if c.strip()]
        assert printer[1] == ("published" if published else "not published"), printer


def test_a_full_disk_under_the_run_s_files_is_one_line_and_a_failed_run(tmp_path):
    """The state folder on a full disk: the run says once which file could
    not be written and why, prints its summary with what ran, and fails;
    no Python traceback."""
    if os.getuid() != 0:
        pytest.skip("needs root to mount a small file system")
    full = tmp_path / "full"
    full.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(full)], check=True)
    try:
        (full / "logs").mkdir()
        events = open(full / "logs" / "events.txt", "a")
        # (unbuffered: the write that finds the disk full raises, and
        # nothing is left to flush at close)
        with open(full / "filler", "wb", buffering=0) as f:
            with pytest.raises(OSError):
                while True:
                    f.write(b"x" * 4096)
        spec = importlib.util.spec_from_file_location(
            "homenet", os.path.join(SOURCE_DIR, "tools", "homenet", "homenet.py"))
        homenet = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(homenet)
        stream = io.StringIO()
        out = homenet.Output(stream, events)
        for n in range(3):
            out.note(f"-- step {n} " + "x" * 5000)
        args = argparse.Namespace(root="/nonexistent", standins=None, duration=0, kernel=False,
                                  log_dir=str(full / "logs"), state_dir=str(full))
        net = homenet.HomeNet(args, out)
        net.router = homenet.Router(net, None)
        net.peers = homenet.LanPeers(net, None, None)
        net.topo = argparse.Namespace(nodes=[argparse.Namespace(name="master", pid=1,
                                                                ip="10.77.0.1")])
        net.write_node_list()
        assert net.summary()
        text = stream.getvalue()
        said = [l for l in text.splitlines() if l.startswith("homenet: cannot write")]
        assert said == [f"homenet: cannot write {full}/logs/events.txt: No space left on device "
                        "(the disk that holds it is full); the logs kept there are incomplete"], text
        assert all(f"-- step {n}" in text for n in range(3)), text
        assert "summary" in text and "result: the run's own files could not all be written: " \
            f"{full}/logs/events.txt: No space left on device" in text, text
        # Nothing half-written is left behind.
        assert not (full / "nodes.tmp").exists() and not (full / "logs" / "summary.txt.tmp").exists()
    finally:
        subprocess.run(["umount", "-l", str(full)], check=False)


def processes_under(path):
    """The processes whose command line names path."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if str(path).encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_sigterm_stops_every_tier_of_the_test_run(tmp_path):
    """SIGTERM to scripts/test.sh (a CI timeout or cancel) ends it with 143
    and stops its tiers: the builds they run and the arm64 tier's wait."""
    co = tmp_path / "co"
    (co / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "test.sh"), co / "scripts" / "test.sh")
    (co / "scripts" / "setup.sh").write_text("exit 0\n")
    # A build that runs until it is stopped, its process recorded.
    (co / "scripts" / "build.sh").write_text(
        'here=$(cd "$(dirname "$0")/.." && pwd)\necho $$ >> "$here/builds"\nexec sleep 600\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("FW_")}
    p = subprocess.Popen(["bash", co / "scripts" / "test.sh"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                         start_new_session=True)
    try:
        builds = co / "builds"
        assert wait_for(lambda: builds.exists() and len(builds.read_text().split()) == 3, 60), \
            "the three builds did not start"
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        assert p.returncode == 143, (out, err)
        pids = [int(x) for x in builds.read_text().split()]
        assert wait_for(lambda: not any(alive(x) for x in pids) and not processes_under(co), 10), \
            ([x for x in pids if alive(x)], processes_under(co), err)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        for x in processes_under(co):
            os.kill(x, signal.SIGKILL)


def test_test_run_in_a_checkout_this_user_cannot_write():
    """A user who cannot write the checkout is told so at once; nothing is
    left running."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="test-noroot-", dir="/tmp"))
    try:
        co = small_suite(top)
        for d, _, files in os.walk(top):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FW_")}
        r = run_as(65534, "bash", co / "scripts" / "test.sh", stdin=subprocess.DEVNULL,
                   timeout=60, env=env)
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert f"test.sh: cannot write {co}/out" in r.stderr, r.stderr
        assert not (co / "out").exists()
        assert wait_for(lambda: not processes_under(co), 10), processes_under(co)
    finally:
        for x in processes_under(top):
            os.kill(x, signal.SIGKILL)
        shutil.rmtree(top)


def test_build_and_stage_in_a_checkout_this_user_cannot_write():
    """build.sh and stage.sh say once what is wrong, before CMake or rm
    meet the unwritable tree."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="build-noroot-", dir="/tmp"))
    try:
        co = checkout(top)
        (co / "out" / "rootfs" / "usr").mkdir(parents=True)
        (co / "out" / "build" / "native").mkdir(parents=True)
        (co / "out" / "build" / "native" / "cmake_install.cmake").write_text("")
        for d, _, files in os.walk(top):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o755)
        r = run_as(65534, "bash", co / "scripts" / "build.sh", "--no-setup",
                   stdin=subprocess.DEVNULL, timeout=60)
        assert r.returncode == 1 and r.stdout == "", (r.stdout, r.stderr)
        assert r.stderr.startswith(f"build.sh: cannot write {co}/out (the checkout belongs to root)"), \
            r.stderr
        assert len(r.stderr.splitlines()) == 1, r.stderr
        r = run_as(65534, "bash", co / "scripts" / "stage.sh", co / "out" / "build" / "native",
                   co / "out", stdin=subprocess.DEVNULL, timeout=60)
        assert r.returncode == 1 and len(r.stderr.splitlines()) == 1, (r.stdout, r.stderr)
        assert r.stderr.startswith(f"stage.sh: cannot write {co}/out"), r.stderr
        assert (co / "out" / "rootfs" / "usr").is_dir()
    finally:
        shutil.rmtree(top)


def test_one_build_at_a_time_in_a_build_tree(tmp_path):
    """A second build of the same tree waits for the first; a build of
    another tree does not."""
    co = checkout(tmp_path)
    (co / "out" / "build").mkdir(parents=True)
    with hold(co / "out" / "build" / ".armhf.lock", fcntl.LOCK_EX):
        p = subprocess.Popen(["bash", co / "scripts" / "build.sh", "--no-setup", "--no-stage",
                              "--target", "armhf"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            line = p.stdout.readline()
            assert "another build of out/build/armhf is running; waiting for it to end" in line, line
            assert p.poll() is None
            assert not (co / "out" / "build" / "armhf").exists()
        finally:
            pass
    # let go: it goes on (its configure may fail here without a cross
    # compiler; what counts is that it went on to configure)
    out, err = p.communicate(timeout=120)
    assert "build: configuring out/build/armhf" in out, (out, err)


def test_fuzz_run_fails_when_a_target_fails(tmp_path):
    """scripts/fuzz.sh ends with status 1 when a target failed, 0 when all
    ran clean."""
    co = tmp_path / "co"
    (co / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "fuzz.sh"), co / "scripts" / "fuzz.sh")
    src, build = tmp_path / "src", tmp_path / "build"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(f NONE)\nenable_testing()\n"
        # (a fuzz run goes through fuzzrate.py; here a word that names it)
        "add_test(NAME crashes COMMAND sh -c \"echo 'ERROR: libFuzzer: deadly signal' >&2; exit 1\""
        " fuzz /fuzzreach/fuzzrate.py)\n"
        "add_test(NAME clean COMMAND sh -c \"exit 0\" fuzz /fuzzreach/fuzzrate.py)\n"
        "add_test(NAME crashes_reaches COMMAND sh -c \"exit 1\")\n"
        "set_tests_properties(crashes clean crashes_reaches PROPERTIES LABELS fuzz)\n")
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True)
    for regex, status in (("", 1), ("crashes", 1), ("clean", 0)):
        r = sh(co / "scripts" / "fuzz.sh", "-m", "1", "-b", build, *([regex] if regex else []))
        assert r.returncode == status, (regex, r.stdout, r.stderr)
        # a check that runs no fuzzing (it goes not through fuzzrate.py) is not run
        assert "crashes_reaches" not in r.stdout, r.stdout
        if status:
            assert re.search(r"^crashes .*FAILED \(exit 1\)", r.stdout, re.M), r.stdout
        else:
            assert re.search(r"^clean .* ok$", r.stdout, re.M), r.stdout
