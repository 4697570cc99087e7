"""The mesh utility library stand-in, loaded with ctypes inside the runner."""
import ctypes
import os

import pytest
from fwtest import build_path

LIB = build_path("platform", "trel", "libtrel.so")


@pytest.fixture()
def trel():
    for p in ("/tmp/.trel/support_mode", "/tmp/.trel/calls"):
        if os.path.exists(p):
            os.unlink(p)
    return ctypes.CDLL(LIB)


def write_mode(text):
    os.makedirs("/tmp/.trel", exist_ok=True)
    with open("/tmp/.trel/support_mode", "w") as f:
        f.write(text)


@pytest.mark.parametrize("text,mask", [
    (None, 3),          # no file: master and node supported
    ("2", 2),
    ("1\n", 1),
    ("0x3", 3),
    ("0", 0),
    ("junk", 3),        # unreadable text falls back to the default
    ("-4", 3),
])
def test_support_mode(trel, text, mask):
    if text is not None:
        write_mode(text)
    assert trel.getTrelSupportMode() == mask


def test_calls_recorded(trel):
    assert trel.trel_set_cost(3) == 0
    assert trel.trel_set_group(b"grp-1") == 0
    assert trel.trel_set_peermac(b"02:4E:00:00:00:09") == 0
    trel.trel_utils_set_debug(1)
    assert trel.trel_set_group(b"bad\nline") == -1
    with open("/tmp/.trel/calls") as f:
        assert f.read().splitlines() == [
            "set_cost 3", "set_group grp-1", "set_peermac 02:4E:00:00:00:09", "set_debug 1"]
