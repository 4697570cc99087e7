"""The staged trees as scripts/build.sh makes them: the image holds what goes
on a router and its own configuration, the stand-ins' tree the router's own
parts; keelctl in the image finds its keel.ini; a staged program runs by
hand in a runner node that lays both trees over its /."""
import os
import re
import subprocess

import pytest

from fwtest import BUILD_DIR, NSRUN

# The router's own parts, as our stand-ins stage them.
STANDINS = ["usr/sbin/nvram", "usr/sbin/keel_service", "usr/sbin/keellogd",
            "usr/sbin/hostor-tool", "usr/sbin/dexactl", "usr/lib/libnvram.so",
            "usr/lib/libshared.so", "usr/lib/libwl.so", "usr/lib/libtrel.so",
            "usr/lib/libvtools.so", "usr/bin/dexdb"]
STANDIN_MODULES = ["keel.ko", "aqua.ko", "vtools.ko"]
# What goes on the router.
IMAGE = ["usr/sbin/nodeagent", "usr/sbin/dexa", "usr/sbin/lanprobe", "usr/sbin/keelctl",
         "usr/sbin/keel.ini", "usr/etc/dexa.ini", "usr/lib/libposrule.so",
         "usr/lib/libvbus.so"]
IMAGE_MODULES = ["pktor.ko", "hostor.ko", "flowlogk.ko", "vbus.ko"]


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    top = tmp_path_factory.mktemp("stage")
    out = {}
    for component, name in (("image", "rootfs"), ("standins", "standins")):
        out[component] = str(top / name)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/", "--component",
                        component], check=True, env=dict(os.environ, DESTDIR=out[component]),
                       capture_output=True, timeout=300)
    return out


def files(root):
    return {os.path.relpath(os.path.join(d, f), root)
            for d, _, fs in os.walk(root) for f in fs}


def modules(root):
    return {os.path.basename(f) for f in files(root) if f.endswith(".ko")}


def test_image_and_standins_apart(trees):
    image, standins = files(trees["image"]), files(trees["standins"])
    assert not image & standins
    assert set(IMAGE) <= image, sorted(image)
    assert set(STANDINS) <= standins, sorted(standins)
    assert not set(STANDINS) & image
    assert not set(IMAGE) & standins
    assert modules(trees["image"]) == set(IMAGE_MODULES)
    assert modules(trees["standins"]) == set(STANDIN_MODULES)


def test_keelctl_finds_its_keel_ini(trees):
    image = trees["image"]
    libs = ":".join(os.path.join(trees[t], "usr", "lib") for t in ("image", "standins"))
    keelctl = os.path.join(image, "usr", "sbin", "keelctl")
    for module in ("keel", "sig", "qos"):
        r = subprocess.run([keelctl, module, "--help"], capture_output=True, text=True,
                           env=dict(os.environ, LD_LIBRARY_PATH=libs), timeout=30)
        assert r.returncode == 0, (module, r.stdout, r.stderr)
        assert '{"e":{"code":2}}' not in r.stdout, (module, r.stdout)
        assert "usage" in r.stdout.lower(), (module, r.stdout)
    # Its module folder is the one the image stages the modules in.
    with open(os.path.join(image, "usr", "sbin", "keel.ini")) as f:
        ini = f.read()
    klib = re.search(r"^klib = (\S+)$", ini, re.M).group(1)
    staged = {os.path.basename(p) for p in os.listdir(image + klib)}
    assert set(IMAGE_MODULES) <= staged


def test_staged_program_runs_by_hand_in_a_laid_node(trees):
    """dexa and keelctl as a user starts them, by their router paths."""
    script = "dexa -h 2>&1; echo dexa=$?; keelctl keel --help >/dev/null; echo keelctl=$?; " \
             "nvram set x=1 && nvram get x; ls /usr/etc/dexa.ini /lib/modules/*/extra/keel.ko"
    r = subprocess.run([NSRUN, "--lay", trees["image"], "--lay", trees["standins"], "--",
                        "/bin/sh", "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "error while loading shared libraries" not in r.stdout + r.stderr
    # Not found or not loadable: 127.
    assert re.search(r"^dexa=(?!127$)\d+$", r.stdout, re.M), (r.stdout, r.stderr)
    assert "keelctl=0" in r.stdout, (r.stdout, r.stderr)
    assert "\n1\n" in r.stdout and "/usr/etc/dexa.ini" in r.stdout, r.stdout


def test_nsrun_help():
    r = subprocess.run([NSRUN, "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "--lay DIR" in r.stdout and "--hostname" in r.stdout


def test_plain_install_lays_out_the_image_alone(tmp_path, trees):
    """A plain `DESTDIR=DIR cmake --install` (no component named) gives the
    image as staged, and none of the stand-ins or their debug files."""
    dest = tmp_path / "plain"
    subprocess.run(["cmake", "--install", BUILD_DIR], check=True,
                   env=dict(os.environ, DESTDIR=str(dest)), capture_output=True, timeout=300)
    got, image = files(dest), files(trees["image"])
    assert got == image, (sorted(got - image)[:40], sorted(image - got)[:40])
    assert not got & set(STANDINS), sorted(got & set(STANDINS))
