"""The database tool: pack and unpack round trips, refusals, and the OUI
database built from the IEEE registry list compared with that list."""
import json
import os
import re
import subprocess

from fwtest import build_path

TOOL = build_path("dexa", "dexdb")
UDB = build_path("dexa", "share", "dexdb.udb")
IEEE = "/usr/share/ieee-data/oui.txt"


def run(*argv):
    return subprocess.run([TOOL, *map(str, argv)], capture_output=True, text=True, timeout=60)


def test_pack_unpack_round_trip(tmp_path):
    doc = {"P": {"_info": {"os": "iOS", "devtype": "Phone"}, "S": {"M": ["I", "J"]}}}
    src = tmp_path / "adb.json"
    src.write_text(json.dumps(doc))
    packed = tmp_path / "dexdb.adb"
    assert run("pack", "adb", src, packed).returncode == 0
    raw = packed.read_bytes()
    assert len(raw) == len(src.read_bytes()) and b"devtype" not in raw  # scrambled in place
    out = tmp_path / "back.json"
    assert run("unpack", "adb", packed, out).returncode == 0
    assert json.loads(out.read_text()) == doc
    # Another database's key does not read it.
    assert run("unpack", "udb", packed, tmp_path / "x.json").returncode == 1
    assert not (tmp_path / "x.json").exists()


def test_refusals(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("[1, 2")
    assert run("pack", "pdb", bad, tmp_path / "o").returncode == 1
    assert run("pack", "pdb", tmp_path / "missing", tmp_path / "o").returncode == 1
    assert run("pack", "xyz", bad, tmp_path / "o").returncode == 2
    assert run("frobnicate").returncode == 2
    assert not (tmp_path / "o").exists()


def test_oui_database_matches_the_registry(tmp_path):
    assert os.path.exists(UDB), "the build makes the OUI database"
    out = tmp_path / "udb.json"
    assert run("unpack", "udb", UDB, out).returncode == 0
    db = json.loads(out.read_text())
    got = {}
    for vendor, e in db.items():
        for o in e["oui"]:
            assert o not in got, o  # each OUI once
            got[o] = vendor
    expected = {}
    with open(IEEE, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([0-9A-F]{2}-[0-9A-F]{2}-[0-9A-F]{2})\s+\(hex\)\s*(.*?)\s*$", line)
            if m and m.group(2):
                expected.setdefault(m.group(1), m.group(2))
    assert len(expected) > 30000
    assert {o: got.get(o) for o in expected} == expected
