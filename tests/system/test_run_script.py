"""scripts/run.sh's and scripts/build.sh's command lines: options without
their value, combinations that do nothing, a second run while one runs, a
start that fails before it touches the last run's logs. None of these
builds or starts a network."""
import argparse
import fcntl
import importlib.util
import io
import os
import subprocess

from fwtest import SOURCE_DIR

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
        r = sh(RUN, "--no-build", "--root", tmp_path / "root", "--state", state,
               "--duration", "1")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "another scripts/run.sh is running" in r.stderr
    assert {p: p.read_text() for p in kept} == kept


def test_failed_start_keeps_the_last_logs(tmp_path):
    state = tmp_path / "state"
    kept = last_run(state)
    (state / "runner.pid").unlink()
    (state / "nodes").unlink()
    del kept[state / "runner.pid"], kept[state / "nodes"]
    r = sh(RUN, "--no-build", "--root", "/nonexistent", "--state", state, "--duration", "1")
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
