#!/usr/bin/python3
"""Writes the corpus of the prefilter's differential test: random rule files
(assembled by xrasm from random descriptions) and, for each, random packets
built from the same words as the rules' literals, so that searches and
byte tests find what they look for about as often as they miss.

    xr_diff_gen.py OUT [--files N] [--seed S]

Rules mix every instruction: searches (case-insensitive, lists, negated,
from the cursor or the end, with start and depth), match bytes, condition
blocks, cursor sources (header values, server name, saved data), seeks,
skips, registers; effects (flags set and cleared, extension calls, matches
with and without the continue bit) also before the first search; nested
children; rules with no literal, empty bodies and opcodes that are no
instruction. Programs cover the payload, the header region (kind 1) and the
detection table. Some files give hundreds of rules one literal, so that a
packet names more candidates than a scan keeps.

Some rules look for a literal of two or three bytes within the region's
first bytes, found at the end of their span, inside it and behind it.
Rules without a literal often open with a port equal to one value, a flag
bit tested set (bits that no rule writes, and bits that some rule sets or
clears), a length or a counter, so that the index files them under those
tests; the packets' ports and flags hit and miss them. Some files hold no
extension call (which may write any flag), and some give a hundred rules
one port, so that a packet names more of them than a program run keeps.

Corpus layout (little-endian): "XRDC", u32 files; per file: u32 size, the
rule file, u32 packets; per packet: u8 kind, u8 dir, u8 family, u8 flags[8],
u16 counters[4], u16 port a, u16 port b, then three regions (payload,
header region, saved data), each u32 length (0xFFFFFFFF: none) and bytes.
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "xrasm"))
import xrasm  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "pktor", "tests",
                                "guest"))
import pktor_collide  # noqa: E402

WORDS = [b"GET ", b"POST", b"Host", b"host", b"HTTP/1.1", b"netflix", b"video",
         b"abcd", b"\x16\x03\x01", b"\x00\x01\x02\x03", b"sig0001", b"sig0002", b"zz",
         b"q", b"User-Agent", b"\xc0\xc9\xe0\xd7", b"AaAaAaAa", b"aaaa", b"Content-Type",
         b"\r\n", b"xyz", b"stream", b"example.org", b"SAVED", b"\xff\xfe"]


def esc(data):
    return '"' + "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else f"\\x{b:02x}"
                         for b in data) + '"'


def recase(rng, data):
    out = bytearray(data)
    for i, b in enumerate(out):
        if rng.random() < 0.3:
            if 97 <= b <= 122 or 0xE0 <= b <= 0xFE:
                out[i] = b - 32
            elif 65 <= b <= 90 or 0xC0 <= b <= 0xDE:
                out[i] = b + 32
    return bytes(out)


def word(rng):
    w = rng.choice(WORDS)
    if len(w) > 4 and rng.random() < 0.3:
        a = rng.randrange(0, len(w) - 2)
        w = w[a:rng.randrange(a + 1, len(w) + 1)]
    return w


# the packets' ports, and the bits that no rule writes
PORTS = [50000, 3544, 8080, 80, 443, 53]
KEY_BITS = [1, 5, 9, 12, 44, 50]


class Gen:
    def __init__(self, rng, shared=None, keyed=0.0, no_ext=False, crowd_port=None):
        self.rng = rng
        self.sid = 0
        self.shared = shared      # one literal for many rules
        self.keyed = keyed        # share of rules opening with a key test
        self.no_ext = no_ext      # no extension calls in the file
        self.crowd_port = crowd_port  # one port for most keyed rules

    def key_test(self):
        """A test a rule without a literal may be filed under, or one
        that looks alike but may not (written bits, other modes)."""
        r = self.rng
        if self.crowd_port and r.random() < 0.6:
            return f"port2 eq {self.crowd_port}"
        x = r.random()
        if x < 0.45:
            port = r.choice(PORTS + [r.randint(1, 65535)])
            return f"{r.choice(['port1', 'port2'])} eq {port}" + (" not" if r.random() < 0.08 else "")
        if x < 0.75:
            bit = r.choice(KEY_BITS) if r.random() < 0.75 else r.choice([20, 33, 40])
            return f"flag {'isset' if r.random() < 0.85 else 'isclear'} {bit}"
        if x < 0.85:
            return f"len {r.choice(['ge', 'le', 'eq'])} {r.choice([0, 8, 64, 100, 300])}"
        if x < 0.92:
            return f"count {r.choice(['eq', 'le'])} {r.randint(0, 3)}"
        return f"port2 {r.choice(['le', 'ge'])} {r.choice(PORTS)}"

    def search(self):
        r = self.rng
        pats = [self.shared if self.shared and r.random() < 0.8 else word(r)
                for _ in range(1 if r.random() < 0.8 else r.randint(2, 3))]
        if r.random() < 0.3:
            pats = [recase(r, p) for p in pats]
        opts = []
        if r.random() < 0.3:
            opts.append("nocase")
        if r.random() < 0.25:
            opts.append("cursor")
        if r.random() < 0.1:
            opts.append("end")
        if r.random() < 0.12:
            opts.append("not")
        x = r.random()
        if x < 0.2:
            opts.append(f"start={r.randint(0, 8)}")
        elif x < 0.25:
            opts.append(f"startreg={r.randint(0, 2)}")
        x = r.random()
        if x < 0.2:
            opts.append(f"depth={len(pats[0])}")
        elif x < 0.35:
            opts.append(f"depth={r.randint(1, 40)}")
        return "search " + " ".join(esc(p) for p in pats) + " " + " ".join(opts)

    def bytes_insn(self):
        r = self.rng
        n = r.randint(1, 8)
        vals = []
        common = r.random() < 0.3     # bytes found almost anywhere
        if common:
            n = 1
        for _ in range(1 if r.random() < 0.7 else r.randint(2, 4)):
            if common:
                w = r.choice([b" ", b"a", b"e", b"o", b"\x00", b"t"])
            elif r.random() < 0.8:
                w = (word(r) * 8)[:n]
            else:
                w = bytes(r.randrange(256) for _ in range(n))
            vals.append(esc(w))
        opts = []
        if r.random() < 0.25:
            opts.append("cursor")
        if r.random() < 0.1:
            opts.append("end")
        at = r.choice([0, 0, 0, 1, 2, 4, r.randint(0, 31)])
        return f"bytes n={n} at={at} " + " ".join(opts) + " " + " ".join(vals)

    def value_test(self):
        r = self.rng
        name = r.choice(["port1", "port2", "len", "count"])
        m = r.choice(["eq", "le", "ge", "range"])
        a = r.choice([0, 1, 3, 80, 443, 50000, r.randint(0, 2000)])
        vals = f"{a} {a + r.randint(0, 3000)}" if m == "range" else str(a)
        return f"{name} {m} {vals}" + (" not" if r.random() < 0.2 else "")

    def cond(self, level):
        r = self.rng
        subs = []
        for _ in range(r.randint(1, 3)):
            x = r.random()
            if x < 0.4:
                subs.append(self.bytes_insn())
            elif x < 0.55:
                subs.append(f"flag {r.choice(['isset', 'isclear'])} {r.choice([1, 8, 15, 20, 33])}")
            elif x < 0.7:
                subs.append(self.value_test())
            elif x < 0.8 and level < 2:
                subs.append(self.cond(level + 1))
            elif x < 0.87:
                subs.append(f"flag {r.choice(['set', 'clear'])} {r.choice([20, 33, 40])}")
            elif x < 0.93:
                subs.append(f"pair {r.choice(['sum', 'dir0', 'dir1', 'zero'])} le {r.randint(0, 12)}")
            else:
                subs.append(r.choice(["addr1 192.168.0.0/16", "addr2 93.184.216.0/24",
                                      "addr1 10.0.0.0/8", "addr2 2001:db8::/32"]))
        head = f"cond {r.choice(['any', 'all', 'each'])}" + (" not" if r.random() < 0.2 else "")
        return head + " {\n" + "\n".join(subs) + "\n}"

    def pure(self):
        r = self.rng
        x = r.random()
        if x < 0.15:
            return r.choice(["seek 2", "seek 4 cursor", "seek 3 end", "seek -2 cursor",
                             "seek reg=0", "seek 1 cursor end", "seek 5", "seek 3 cursor"])
        if x < 0.35:
            return f"source {r.choice(['data', 'request', 'ua', 'ctype', 'cdisp', 'host', 'sni', 'saved', 'saved', 'sni'])}"
        if x < 0.45:
            return r.choice(["skip size=1 at=0", "skip size=1 at=1 window=start",
                             "skip size=1 at=0 cursor adj=2", "skip size=2 at=0 window=end mask=7",
                             "skip size=1 at=0 cursor window=behind", "skip size=1 at=2 mask=3",
                             "skip size=1 at=0 cursor mask=1 adj=1"])
        if x < 0.55:
            return r.choice(["load r=0 size=1 at=0", "load r=1 size=2 at=1 host",
                             "load r=0 size=1 at=0 cursor", "load r=1 size=1 at=2 end"])
        if x < 0.62:
            return r.choice(["arith r=0 op=add operand=3 src=reg:2",
                             "arith r=1 op=mod operand=5 size=1 at=0",
                             "arith r=0 op=shr operand=1 src=reg:1"])
        if x < 0.7:
            return r.choice(["cmp op=le size=1 at=0 200", "cmp op=ne size=1 at=1 cursor 0x41 0x61",
                             "cmp op=ge size=4 src=reg:2 3", "cmp op=eq size=1 src=reg:0 regs=1,2 not"])
        if x < 0.78:
            return r.choice(["remain 4", "remain 2 cursor", "remain reg=2", "remain 100 not"])
        if x < 0.9:
            return self.value_test()
        if x < 0.95:
            return f"{r.choice(['kind', 'dir'])} {r.choice([0, 1, 3, 4])}"
        return f"flag {r.choice(['isset', 'isclear'])} {r.choice([1, 5, 8, 15, 16, 20, 33])}"

    def effect(self):
        r = self.rng
        x = r.random()
        if self.no_ext and 0.5 <= x < 0.7:
            x = 0.75
        if x < 0.5:
            return f"flag {r.choice(['set', 'clear'])} {r.choice([8, 15, 20, 21, 33, 40, 63])}"
        if x < 0.7:
            return f"ext {r.choice([1, 2, 3])}"
        if x < 0.85:
            return self.match()
        return ("cond all {\n" + self.bytes_insn() + "\n" +
                f"flag set {r.choice([22, 34])}\n}}")

    def match(self):
        r = self.rng
        return (f"match action={r.randint(0, 7)} qos={r.randint(0, 15)} type={r.randint(0, 255)}" +
                (" continue" if r.random() < 0.5 else ""))

    def rule(self, depth):
        r = self.rng
        self.sid += 1
        sid = self.sid
        lines = []
        x = r.random()
        if x < 0.03:
            return f"rule {sid} {{\n}}\n"
        if r.random() < 0.08:
            # a short literal near the start, found at the very end of its
            # span as often as inside or behind it
            w = r.choice([b"zz", b"\r\n", b"\xff\xfe", b"GE", b"T /", b"Ho", b"aaa", b"q "])
            if r.random() < 0.3:
                w = recase(r, w)
            opts = f"start={r.randint(0, 3)} depth={r.randint(2, 12)}"
            if r.random() < 0.3:
                opts += " nocase"
            lines = [f"search {esc(w)} {opts}"]
            if r.random() < 0.2:
                lines.insert(0, "source data")
                lines[1] += " cursor"
            lines.append(self.match())
            return f"rule {sid} {{\n" + "\n".join(lines) + "\n}\n"
        if r.random() < self.keyed:
            # no literal: opening tests the index may key on, then what a
            # rule does after them
            lines = [self.key_test() for _ in range(r.randint(1, 3))]
            if r.random() < 0.2:
                lines.insert(0, r.choice(["seek 2", "source saved", "remain 4"]))
            if r.random() < 0.2:
                lines.append(self.pure())
            if r.random() < 0.15:
                lines.append(self.effect())
            lines.append(self.match())
            kids = ""
            if depth < 3 and r.random() < 0.1:
                kids = "".join(self.rule(depth + 1) for _ in range(r.randint(1, 3)))
            return f"rule {sid} {{\n" + "\n".join(lines) + "\n" + kids + "}\n"
        if r.random() < 0.12:
            # the cursor walked, then bytes looked at from it
            for _ in range(r.randint(1, 3)):
                lines.append(r.choice(["seek 2", "seek 3 cursor", "seek 1 cursor", "seek 4",
                                       "skip size=1 at=0 mask=3", "skip size=1 at=1 cursor mask=1",
                                       "skip size=1 at=0 window=start mask=7",
                                       "bytes n=1 at=0 cursor \" \" \"a\" \"e\" \"t\"",
                                       "bytes n=1 at=1 \"e\" \"E\" \"a\" \" \"",
                                       "search \" \" cursor", "source data", "source host"]))
            lines.append(f"bytes n=1 at={r.randint(0, 3)} cursor " +
                         " ".join(esc(w) for w in r.sample([b" ", b"a", b"e", b"o", b"t", b"\x00"], 3)))
        if self.shared and r.random() < 0.6:
            lines.append(f"search {esc(self.shared)}")
        if r.random() < 0.15:
            lines.append(self.effect())       # an effect before any test
        for _ in range(r.randint(0, 3)):
            y = r.random()
            if y < 0.35:
                lines.append(self.search())
            elif y < 0.55:
                lines.append(self.bytes_insn())
            elif y < 0.65:
                lines.append(self.cond(0))
            elif y < 0.92:
                lines.append(self.pure())
            else:
                lines.append(self.effect())
        if r.random() < 0.03:
            lines.append("raw 11")                # no instruction: the rule fails
        if r.random() < 0.85:
            lines.append(self.match())
        if r.random() < 0.15:
            lines.append(self.effect())
        kids = ""
        if depth < 3 and r.random() < 0.15:
            kids = "".join(self.rule(depth + 1) for _ in range(r.randint(1, 4)))
        return f"rule {sid} {{\n" + "\n".join(lines) + "\n" + kids + "}\n"


SLOTS = [("general dir=1 kind=3", 3, 1), ("general dir=0 kind=3", 3, 0),
         ("general dir=1 kind=4", 4, 1), ("detect kind=3", 3, None),
         ("detect kind=1", 1, None), ("general dir=0 kind=1", 1, 0)]


def rule_file(rng, nrules, shared, keyed=0.0, no_ext=False, crowd_port=None):
    slots = rng.sample(SLOTS, rng.randint(1, 3))
    text = ""
    gen = Gen(rng, shared, keyed, no_ext, crowd_port)
    for name, _, _ in slots:
        rules = []
        for _ in range(nrules):
            for _ in range(20):
                body = gen.rule(0)
                try:
                    xrasm.assemble(f"program general dir=1 kind=3 {{\n{body}}}\n")
                    rules.append(body)
                    break
                except xrasm.AsmError:
                    continue
        text += f"program {name} {{\n" + "".join(rules) + "}\n"
    return xrasm.assemble(text)[None], slots


def client_hello(name):
    body = b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    entry = b"\x00" + len(name).to_bytes(2, "big") + name
    data = len(entry).to_bytes(2, "big") + entry
    ext = b"\x00\x00" + len(data).to_bytes(2, "big") + data
    body += len(ext).to_bytes(2, "big") + ext
    hs = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + len(hs).to_bytes(2, "big") + hs


def text(rng, n):
    out = b""
    while len(out) < n:
        x = rng.random()
        if x < 0.6:
            out += recase(rng, word(rng)) if rng.random() < 0.3 else word(rng)
        elif x < 0.8:
            out += bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        else:
            out += b" "
    return out[:n]


def payload(rng, kind, direction):
    x = rng.random()
    if kind == 3 and direction == 1 and x < 0.35:
        return (b"GET /" + text(rng, rng.randint(0, 30)) + b" HTTP/1.1\r\nHost: " +
                text(rng, rng.randint(1, 20)) + b"\r\nUser-Agent: " + text(rng, rng.randint(1, 30)) +
                b"\r\n\r\n" + text(rng, rng.randint(0, 200)))
    if kind == 3 and direction == 1 and x < 0.5:
        return client_hello(text(rng, rng.randint(1, 30)))
    if kind == 3 and direction == 0 and x < 0.3:
        return (b"HTTP/1.1 200 OK\r\nContent-Type: " + rng.choice([b"video/mp4", b"text/html"]) +
                b"\r\nContent-Disposition: attachment\r\n\r\n" + text(rng, rng.randint(0, 100)))
    if x < 0.6:
        return text(rng, rng.randint(0, 8))
    return text(rng, rng.randint(0, rng.choice([64, 300, 1460])))


def packets(rng, slots, n):
    out = b""
    for _ in range(n):
        _, kind, direction = rng.choice(slots)
        if direction is None:
            direction = rng.randint(0, 1)
        flags = bytearray(8)
        if rng.random() < 0.4:
            flags = bytearray(rng.randrange(256) for _ in range(8))
        if kind == 3 and direction == 0 and rng.random() < 0.5:
            flags[1] |= 1                     # bit 8: a request was seen
        counters = [rng.choice([1, 1, 2, 9]), rng.choice([1, 2, 10]), rng.randint(0, 9), rng.randint(0, 9)]
        if kind == 3 and direction == 0:
            counters[0] = 1
        p = payload(rng, kind, direction)
        hdr = text(rng, rng.randint(0, 60)) if kind == 1 or rng.random() < 0.2 else None
        saved = text(rng, rng.randint(1, 40)) if rng.random() < 0.6 else None
        out += struct.pack("<BBB", kind, direction, rng.choice([1, 1, 2])) + bytes(flags)
        out += struct.pack("<4H2H", *counters, rng.choice(PORTS[:3]), rng.choice(PORTS[2:]))
        for region in (p, hdr, saved):
            out += struct.pack("<I", 0xFFFFFFFF) if region is None else struct.pack("<I", len(region)) + region
    return out


def collide_file(rng, count, npk):
    """A file of count 4-byte literals that collide under the index's former
    fixed hash (pktor_collide.py), and packets holding some of them, one of
    them holding more than a scan keeps as candidates."""
    lits = pktor_collide.literals(count)
    desc = "program general dir=1 kind=3 {\n"
    for i in range(0, count, 16):
        desc += f"  rule {i // 16 + 1} {{\n    search " + " ".join("hex:" + l.hex() for l in lits[i:i + 16])
        desc += f"\n    flag set {40 + i % 7}\n    match action=1 qos=2 type=3\n  }}\n"
    desc += "}\n"
    data = xrasm.assemble(desc)[None]
    out = b""
    for k in range(npk):
        n = 200 if k == 0 else rng.randint(0, 4)
        p = b" ".join(rng.choice(lits) for _ in range(n)) + b" " + text(rng, rng.randint(0, 40))
        out += struct.pack("<BBB", 3, 1, 1) + bytes(8)
        out += struct.pack("<4H2H", 1, 2, 0, 0, 50000, 80)
        out += struct.pack("<I", len(p)) + p + struct.pack("<I", 0xFFFFFFFF) * 2
    return data, out


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=160)
    ap.add_argument("--seed", type=int, default=48)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    blob = b"XRDC" + struct.pack("<I", args.files + 1)
    for i in range(args.files):
        # every tenth file: hundreds of rules on one literal; in others
        # rules keyed on ports and flags, without extension calls in half
        # of them, and every tenth gives a hundred rules one port
        crowd = i % 10 == 9
        port_crowd = i % 10 == 4
        nrules = rng.randint(150, 300) if crowd or port_crowd else rng.randint(1, 70)
        keyed = 0.7 if port_crowd else (0.3 if i % 2 else 0.0)
        data, slots = rule_file(rng, nrules, b"video" if crowd else None, keyed,
                                no_ext=port_crowd or i % 4 == 1,
                                crowd_port=rng.choice([80, 443]) if port_crowd else None)
        blob += struct.pack("<I", len(data)) + data
        npk = 24
        blob += struct.pack("<I", npk) + packets(rng, slots, npk)
    data, pk = collide_file(rng, 4096, 24)
    blob += struct.pack("<I", len(data)) + data + struct.pack("<I", 24) + pk
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
