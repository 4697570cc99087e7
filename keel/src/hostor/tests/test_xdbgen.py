"""The XDB builder's command line: the files it writes, the prefilter
block, and the errors it reports."""
import os
import struct
import subprocess
import sys

import pytest

SRC = os.environ.get("FW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
XDBGEN = os.path.join(SRC, "tools", "xdbgen", "xdbgen.py")
sys.path.insert(0, os.path.dirname(XDBGEN))
import xdbgen  # noqa: E402


def run(tmp_path, text, *args, stdin=False):
    src = tmp_path / "in.txt"
    src.write_text(text)
    out = tmp_path / "out.xdb"
    cmd = [sys.executable, XDBGEN, "-" if stdin else str(src), "-o", str(out), *args]
    p = subprocess.run(cmd, input=text if stdin else None, capture_output=True, text=True)
    return p, (out.read_bytes() if out.exists() else None)


def automaton_size(data):
    T, H, mod, N, B, A = struct.unpack_from("<6I", data, 564)
    x = 588 + 4 * T + 8 * H
    if data[16] & 0x38:
        x += 8 * (N + 1) + A + B
    return x


def test_names_database(tmp_path):
    p, data = run(tmp_path, "version 0x1234\ndn 14 0 0 0 com\ndn 2 1 2 3 example.com\n")
    assert p.returncode == 0, p.stderr
    assert data[0] == 1 and data[1] == 0
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 12
    assert struct.unpack_from("<H", data, 12)[0] == 0xE807
    assert struct.unpack_from("<Q", data, 20)[0] == 0x1234
    assert data[16] & 0x08                      # pattern records
    assert automaton_size(data) == len(data)    # no prefilter block


@pytest.mark.parametrize("extra,block", [([], True), (["--no-prefilter"], False)])
def test_address_database_prefilter(tmp_path, extra, block):
    p, data = run(tmp_path, "ip4 1 2 3 10.1.0.0/16\nip6 1 2 3 2001:db8::/32\nip6 1 2 3 2001:db8:1::/48\n", *extra)
    assert p.returncode == 0, p.stderr
    x = automaton_size(data)
    if not block:
        assert len(data) == x
        return
    assert len(data) == x + 204
    blk = data[x:]
    assert blk[0] == 2 and struct.unpack_from("<I", blk, 4)[0] == 192
    assert blk[12 + 10 // 8] & (0x80 >> (10 % 8))          # IPv4 first byte 10
    assert blk[44 + 0x20 // 8] & (0x80 >> (0x20 % 8))      # IPv6 first byte 0x20
    assert blk[76:79] == bytes([48, 32, 0])                # longest first


def test_plain_automaton_and_stdin(tmp_path):
    p, data = run(tmp_path, "id 5 6162\nid 6 616263\n", "--no-records", "--anchored", stdin=True)
    assert p.returncode == 0, p.stderr
    assert not data[16] & 0x38 and data[16] & 0x04
    assert automaton_size(data) == len(data)


@pytest.mark.parametrize("text,msg", [
    ("dn 1 2 3\n", "line 1"),
    ("bogus line\n", "unknown line"),
    ("ip4 1 2 3 2001:db8::/32\n", "address family"),
    ("id 5 zz\n", "line 1"),
    ("id 2000000 61\n", "20 bits"),
])
def test_errors(tmp_path, text, msg):
    p, data = run(tmp_path, text)
    assert p.returncode != 0
    assert msg in p.stderr
    assert data is None


def test_compaction_matches_the_module_rules():
    assert xdbgen.compact(b"aa") == b"\x01"
    assert xdbgen.compact(b"ab") == b"\xe1"
    assert xdbgen.compact(b"ac") == b"\xc1"
    assert xdbgen.compact(b"ad") == b"\x81"
    assert xdbgen.compact(b"th") == b"\x80"
    assert xdbgen.compact(b"a.b") == b"a.b"
    assert xdbgen.compact(b"abc") == b"\xe1c"
