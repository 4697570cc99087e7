"""The namespace runner keeps a checkout that lives under /tmp visible.

This test itself runs inside the runner; it lays out a small checkout under
the node's own /tmp and starts a nested runner from it, as ctest does from a
clone under /tmp."""
import os
import shutil
import subprocess
import tempfile

SRC = os.environ["FW_SOURCE_DIR"]


def _nested_checkout():
    top = tempfile.mkdtemp(prefix="clone.", dir="/tmp")
    shutil.copytree(os.path.join(SRC, "tools", "nsrun"),
                    os.path.join(top, "co", "tools", "nsrun"))
    build = os.path.join(top, "co", "out", "build")
    os.makedirs(build)
    with open(os.path.join(top, "co", "probe.txt"), "w") as f:
        f.write("checkout\n")
    with open(os.path.join(build, "probe.txt"), "w") as f:
        f.write("build\n")
    return top


def _run(args, cwd, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=240)


def test_checkout_build_tree_and_extra_folders_stay_visible():
    top = _nested_checkout()
    co = os.path.join(top, "co")
    extra = tempfile.mkdtemp(prefix="keep.", dir="/tmp")
    with open(os.path.join(extra, "probe.txt"), "w") as f:
        f.write("extra\n")
    # A file beside the kept folders must not show through.
    with open("/tmp/not-kept.txt", "w") as f:
        f.write("secret\n")
    script = ('cat "$1/probe.txt" "$2/probe.txt" "$3/probe.txt"; '
              'test -e /tmp/not-kept.txt && echo LEAK; '
              'echo cwd=$(pwd)')
    r = _run([os.path.join(co, "tools/nsrun/nsrun"), "--", "sh", "-c", script,
              "sh", co, os.path.join(co, "out/build"), extra],
             cwd=os.path.join(co, "out/build"),
             env_extra={"FW_SOURCE_DIR": co,
                        "FW_BUILD_DIR": os.path.join(co, "out/build"),
                        "NSRUN_KEEP": extra})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["checkout", "build", "extra",
                                     "cwd=" + os.path.join(co, "out/build")]


def test_runner_without_hints_still_finds_its_own_checkout():
    top = _nested_checkout()
    co = os.path.join(top, "co")
    env = {k: v for k, v in os.environ.items()
           if k not in ("FW_SOURCE_DIR", "FW_BUILD_DIR", "NSRUN_KEEP")}
    r = subprocess.run([os.path.join(co, "tools/nsrun/nsrun"), "--", "cat",
                        os.path.join(co, "probe.txt")],
                       cwd="/", env=env, capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "checkout\n"


def test_nodes_started_together_from_a_fresh_checkout():
    """The first nodes of a fresh checkout each build nsinit and rename their
    build into place, while the nodes already built run theirs: every node
    still comes up and finds the checkout (as ctest's first eight system
    tests start at once)."""
    top = _nested_checkout()
    co = os.path.join(top, "co")
    runner = os.path.join(co, "tools/nsrun/nsrun")
    procs = [subprocess.Popen([runner, "--", "cat", os.path.join(co, "probe.txt")], cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(16)]
    results = [(p.wait(timeout=240), p.stdout.read(), p.stderr.read()) for p in procs]
    for p in procs:
        p.stdout.close()
        p.stderr.close()
    failed = [r for r in results if r[0] != 0 or r[1] != "checkout\n"]
    assert not failed, failed
