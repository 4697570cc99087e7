"""The rule assembler: file layout, instruction encodings and refusals."""
import os
import struct
import subprocess
import sys

import pytest

from fwtest import SOURCE_DIR

XRASM = os.path.join(SOURCE_DIR, "tools", "xrasm", "xrasm.py")
sys.path.insert(0, os.path.dirname(XRASM))
import xrasm  # noqa: E402


def one(text):
    return xrasm.assemble(text)[None]


def program(data, table, slot):
    base = 23 if table == "general" else 71
    off = struct.unpack_from("<i", data, base + 4 * slot)[0]
    return off, data[119 + off:]


def test_header_and_tables():
    data = one("""
version 0x0102030405060708
flags 1
program general dir=1 kind=3 {
  rule 7 {
    match action=2 qos=5 type=9 continue
  }
}
program detect kind=11 {
  rule 8 {
    kind 4
  }
}
""")
    magic, flags, version = struct.unpack_from("<H10xBQ", data, 0)
    assert (magic, flags, version) == (0x045A, 1, 0x0102030405060708)
    general = struct.unpack_from("<12i", data, 23)
    detect = struct.unpack_from("<12i", data, 71)
    assert [i for i, v in enumerate(general) if v != -1] == [9]
    assert [i for i, v in enumerate(detect) if v != -1] == [11]
    _, prog = program(data, "general", 9)
    # count 1, 4 unused bytes, rule: length 3, sid 7, match
    assert prog[:12] == bytes([1, 0, 0, 0, 0, 0, 3, 7, 0, 0x41, 0x15, 9])
    _, det = program(data, "detect", 11)
    assert det[:10] == bytes([1, 0, 0, 0, 0, 0, 1, 8, 0, 0x86])


def test_children_come_first_and_are_counted():
    data = one("""
program general dir=0 kind=4 {
  rule 1 {
    search "ab" nocase depth=300
    rule 2 {
      match
    }
    rule 3 {
      rule 4 {
        match
      }
    }
  }
}
""")
    _, prog = program(data, "general", 4)
    assert struct.unpack_from("<H", prog)[0] == 4
    rule = prog[6:]
    body_len = rule[0]
    body = rule[3:3 + body_len]
    assert body[0] == 3
    nkids, size = struct.unpack_from("<HH", body, 1)
    assert nkids == 3
    assert size == len(rule) - 3 - body_len
    # the pattern is stored folded, the depth little-endian
    assert body[5:5 + 8] == bytes([0x4F, 0, 0, 0x2C, 0x01, 2]) + b"ab"


@pytest.mark.parametrize("insn,encoded", [
    ("seek -2 cursor", bytes([0x24, 0xFE, 0xFF])),
    ("flag isclear 63", bytes([0x65, 63])),
    ("addr2 10.1.0.0/16", bytes([0x29, 16, 10, 1, 0, 0])),
    ("port1 range 10 20 not", bytes([0xEA, 10, 0, 20, 0])),
    ("pair dir1 ge 3", bytes([0x59, 2, 3, 0, 0, 0])),
    ("remain reg=1 cursor", bytes([0x6E, 1, 0])),
    ('search "a" "bc" not start=2', bytes([0x0F, 9, 2, 0, 0, 5, 1, 0x61, 2, 0x62, 0x63])),
    ("source sni", bytes([16, 7])),
    ("skip size=2 at=4 mul=3 mask=0x0fff adj=-1 window=end", bytes([0x93, 0x61, 8, 0xFF, 3, 0x0F, 0xFF])),
    ("load r=1 size=1 atreg=2 end", bytes([0x94, 0, 5, 1])),
    ("arith r=1 op=shr operand=4 size=2 at=6 host mask=0xff00", bytes([0x55, 0x25, 12, 3, 4, 0, 0, 0, 0, 0xFF])),
    ("cmp op=ge size=2 at=3 1 2", bytes([0x16, 0x11, 2, 6, 2, 1, 0, 2, 0])),
    ('bytes n=3 at=1 "GET" "PUT"', bytes([0x57, 0x0C, 2, 0x54, 0x45, 0x47, 0, 0x54, 0x55, 0x50, 0])),
    ("ext 9", bytes([24, 9])),
    ("raw 11 22", bytes([0x11, 0x22])),
])
def test_instruction_encodings(insn, encoded):
    data = one(f"program general dir=1 kind=3 {{\n rule 1 {{\n  {insn}\n }}\n}}\n")
    _, prog = program(data, "general", 9)
    assert prog[6] == len(encoded)
    assert prog[9:9 + len(encoded)] == encoded


def test_condition_block():
    data = one("""
program general dir=1 kind=3 {
  rule 1 {
    cond all not {
      len ge 10
      flag isset 8
    }
  }
}
""")
    _, prog = program(data, "general", 9)
    assert prog[9:9 + 7] == bytes([0xA2, 5, 0x4C, 10, 0, 0x45, 8])


@pytest.mark.parametrize("text,message", [
    ("program general dir=1 kind=3 {\n rule 1 {\n  frobnicate\n }\n}\n", "unknown instruction"),
    ("program general dir=1 kind=3 {\n rule 1 {\n  match\n", "missing"),
    ("program general dir=2 kind=3 {\n}\n", "dir"),
    ("program general dir=1 kind=6 {\n}\n", "kinds 0 to 5"),
    ("program general dir=1 kind=3 {\n rule 1 {\n" + "  raw " + "00" * 256 + "\n }\n}\n",
     "255 at most"),
    ("program general dir=1 kind=3 {\n rule 1 {\n  search \"" + "a" * 256 + "\"\n }\n}\n",
     "too long"),
    ("program general dir=1 kind=3 {\n rule 1 {\n  seek 40000\n }\n}\n", "offset"),
    ("program general dir=1 kind=3 {\n}\nprogram general dir=1 kind=3 {\n}\n", "twice"),
])
def test_refusals(tmp_path, text, message):
    src = tmp_path / "bad.xrs"
    src.write_text(text)
    out = tmp_path / "bad.xr"
    r = subprocess.run(["/usr/bin/python3", XRASM, str(src), "-o", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert message in r.stderr
    assert not out.exists()


def test_command_line_outputs(tmp_path):
    src = tmp_path / "two.xrs"
    src.write_text("file a {\n version 1\n}\nfile b {\n version 2\n}\n")
    header = tmp_path / "two.h"
    subprocess.run(["/usr/bin/python3", XRASM, str(src), "--c-header", str(header)], check=True)
    text = header.read_text()
    assert "xr_a[119]" in text and "xr_b[119]" in text
    # -o takes a plain description only
    r = subprocess.run(["/usr/bin/python3", XRASM, str(src), "-o", str(tmp_path / "x.xr")],
                       capture_output=True, text=True)
    assert r.returncode == 1
    plain = tmp_path / "one.xrs"
    plain.write_text("version 5\n")
    subprocess.run(["/usr/bin/python3", XRASM, str(plain), "-o", str(tmp_path / "one.xr")],
                   check=True)
    assert (tmp_path / "one.xr").read_bytes()[13] == 5
