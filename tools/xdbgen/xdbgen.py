#!/usr/bin/python3
"""xdbgen: builds XDB signature databases for the hostor module.

A database is an XAC automaton (a double-array Aho-Corasick automaton with
failure links, outputs and optional pattern records with literal tails and
fixed-width suffixes) and, for address databases, an IP prefilter block.

Input lines (blank lines and lines starting with '#' are skipped):

  version N                          database version (default 1)
  dn KIND ACTION QOS CONTENT NAME    domain pattern; kinds 1-9 are stored
                                     compacted, 14 (public suffix) and 15
                                     (raw) as written
  app KIND APPID NAME                application pattern (slot 2 names)
  ip4 ACTION QOS CONTENT ADDR/LEN    IPv4 prefix (kind 13)
  ip6 ACTION QOS CONTENT ADDR/LEN    IPv6 prefix (kind 12)
  appip4 APPID ADDR/LEN              application IPv4 prefix
  appip6 APPID ADDR/LEN              application IPv6 prefix
  id ID HEX                          any pattern (hex bytes) with a raw id

Usage: xdbgen.py [--no-records] [--prefix K] [--suffix-width W]
                 [--anchored] [--modulus M] [--prefilter|--no-prefilter]
                 [--version N] INPUT -o OUTPUT

The module imports nothing from the scan code; it writes the format as the
module reads it and can be imported by test generators (build(), Entry).
"""
import argparse
import ipaddress
import re
import struct
import sys
from collections import deque

MAGIC = 0xE807
HDR_LEN = 576
TRANS_OFF = 588
F_ANCHORED = 0x04
F_RECORDS = 0x08
T_OUT = 0x80000000
T_MORE = 0x40000000
PF_LEN = 204

KIND_IP6 = 12
KIND_IP4 = 13
KIND_PSL = 14
KIND_RAW = 15

# Letter compaction, the same table as the module's: rows of (next, code)
# pairs for a first letter; pairs of letters close in the alphabet are coded
# by rule.
PAIR_ROWS = {
    't': [('h', 0x80), ('e', 0x9B), ('i', 0x9C), ('o', 0x9D)],
    'e': [('r', 0x9E), ('s', 0x9F), ('n', 0xA0), ('t', 0xA1)],
    'i': [('n', 0xA2), ('s', 0xA3), ('t', 0xA4), ('c', 0xA5)],
    'o': [('n', 0xA6), ('u', 0xA7), ('m', 0xA8), ('s', 0xA9)],
    'a': [('n', 0xAA), ('t', 0xAB), ('r', 0xAC), ('l', 0xAD)],
    'r': [('e', 0xAE), ('o', 0xAF), ('a', 0xB0), ('i', 0xB1)],
    's': [('e', 0xB2), ('o', 0xB3), ('i', 0xB4), ('h', 0xB5)],
    'n': [('e', 0xB6), ('t', 0xB7), ('g', 0xB8), ('d', 0xB9)],
    'c': [('o', 0xBA), ('h', 0xBB), ('a', 0xBC), ('l', 0xBD)],
    'l': [('e', 0xBE), ('i', 0xBF), ('a', 0xC0), ('y', 0xDB)],
    'm': [('a', 0xDC), ('e', 0xDD), ('i', 0xDE), ('y', 0xDF)],
    'd': [('i', 0xE0), ('a', 0xFB), ('o', 0xFC), ('s', 0xFD)],
    'g': [('e', 0xFE), ('o', 0xFF), ('a', 0x1B), ('l', 0x1C)],
    'p': [('o', 0x1D), ('l', 0x1E), ('a', 0x1F)],
}
_PAIRS = {(ord(b), ord(a)): code for b, row in PAIR_ROWS.items() for a, code in row}


def _lower(c):
    return 0x61 <= c <= 0x7A


def compact(data):
    """Compacts a name the way the module does before its compacted scan."""
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        code = 0
        if i + 1 < len(data):
            a = data[i + 1]
            if _lower(b) and _lower(a):
                if a == b:
                    code = b - 96
                elif a == b + 1:
                    code = b | 0x80
                elif a == b + 2:
                    code = (b - 32) | 0x80
                elif a == b + 3:
                    code = (b - 96) | 0x80
            if not code:
                code = _PAIRS.get((b, a), 0)
        if code:
            out.append(code)
            i += 2
        else:
            out.append(b)
            i += 1
    return bytes(out)


def make_id(kind, action=0, qos=0, content=0):
    return (kind & 0xF) << 16 | (action & 0xF) << 12 | (qos & 0xF) << 8 | (content & 0xFF)


def ip_key(net):
    """The lookup key of a prefix: its length, then the masked address."""
    return bytes([net.prefixlen]) + net.network_address.packed


class Automaton:
    """Builds the double-array automaton of a list of (pattern, id)."""

    def __init__(self, patterns, records=True, prefix=4, suffix_width=0,
                 anchored=False, modulus=None):
        if records and not 1 <= prefix <= 7:
            raise ValueError("prefix length must be 1 to 7")
        if not 0 <= suffix_width <= 7:
            raise ValueError("suffix width must be 0 to 7")
        self.records = records
        self.prefix = prefix
        self.sufw = suffix_width if records else 0
        self.anchored = anchored
        self.modulus = modulus
        self.patterns = [(bytes(p), i) for p, i in patterns]
        for p, i in self.patterns:
            if not p:
                raise ValueError("empty pattern")
            if not 0 <= i < (1 << 20):
                raise ValueError("pattern id %r is not 20 bits" % i)

    # ---- keys, records and outputs ----
    def _keys(self):
        self.recs = []          # (id, apart, tail, sidx, next)
        self.tail = bytearray()
        self.suffixes = []      # entry 1.. of the suffix table
        key_out = {}            # key -> output number
        if not self.records:
            for p, i in self.patterns:
                if p in key_out and key_out[p] != i:
                    raise ValueError("pattern %r listed twice" % p)
                key_out[p] = i
            return key_out
        sufidx = {}
        if self.sufw:
            counts = {}
            for p, _ in self.patterns:
                if len(p) - min(self.prefix, len(p)) >= self.sufw:
                    s = p[-self.sufw:]
                    counts[s] = counts.get(s, 0) + 1
            for s, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
                if len(self.suffixes) >= 127:
                    break
                self.suffixes.append(s)
                sufidx[s] = len(self.suffixes)
        groups = {}
        order = []
        for p, i in self.patterns:
            key = p[:self.prefix]
            rest = p[len(key):]
            sidx = 0
            if self.sufw and len(rest) >= self.sufw and rest[-self.sufw:] in sufidx:
                sidx = sufidx[rest[-self.sufw:]]
                rest = rest[:-self.sufw]
            if len(rest) > 255:
                raise ValueError("pattern %r too long for a record" % p)
            if key not in groups:
                groups[key] = []
                order.append(key)
            groups[key].append((i, len(key), rest, sidx))
        for key in order:
            key_out[key] = len(self.recs)
            g = groups[key]
            for n, (i, apart, rest, sidx) in enumerate(g):
                off = len(self.tail)
                self.tail += rest
                self.recs.append((i, apart, len(rest), off, sidx, n + 1 < len(g)))
        if len(self.tail) >= 1 << 24:
            raise ValueError("tail bytes exceed 24-bit offsets")
        if not self.recs:
            self.recs.append((0, 0, 0, 0, 0, False))   # N + 1 is at least 1
        return key_out

    # ---- trie and failure links ----
    def build(self):
        key_out = self._keys()
        alphabet = sorted({b for k in key_out for b in k})
        self.cls = [0] * 256
        for n, b in enumerate(alphabet):
            self.cls[b] = n + 1
        maxc = len(alphabet)
        self.shift = max(1, maxc.bit_length())
        self.mask = (1 << self.shift) - 1

        # nodes: children {class: node}, out, fail
        children = [{}]
        out = [None]
        for key, o in key_out.items():
            n = 0
            for b in key:
                c = self.cls[b]
                nxt = children[n].get(c)
                if nxt is None:
                    nxt = len(children)
                    children.append({})
                    out.append(None)
                    children[n][c] = nxt
                n = nxt
            out[n] = o
        nn = len(children)
        fail = [0] * nn
        bfs = [0]
        q = deque([0])
        while q:
            u = q.popleft()
            for c, v in sorted(children[u].items()):
                if u:
                    f = fail[u]
                    while f and c not in children[f]:
                        f = fail[f]
                    fail[v] = children[f].get(c, 0) if children[f].get(c, 0) != v else 0
                bfs.append(v)
                q.append(v)
        # outputs along the failure chain (excluding the node itself)
        more = [False] * nn
        for v in bfs[1:]:
            f = fail[v]
            more[v] = bool(f) and (out[f] is not None or more[f])
        real = [bool(children[v]) or v == 0 for v in range(nn)]
        eff_fail = [0] * nn
        for v in bfs[1:]:
            f = fail[v]
            while f and not real[f]:
                f = fail[f]
            eff_fail[v] = f

        # ---- placement: base b of every real state ----
        base = [None] * nn
        occ = bytearray(1024)
        first_free = 1
        base[0] = 0
        occ[0] = 1
        for c in children[0]:
            occ[c] = 1
        fits = {}
        for v in bfs[1:]:
            if not real[v]:
                continue
            cs = sorted(children[v])
            # the lowest free base b >= first_free whose child slots are all
            # free (slots past the end count as free): one regular
            # expression per set of classes finds it in a single pass
            rx = fits.get(tuple(cs))
            if rx is None:
                rx = fits[tuple(cs)] = _fit_pattern(cs)
            while True:
                m = rx.search(occ, first_free)
                if m is not None:
                    break
                occ.extend(bytearray(maxc + 1 + 65536))
            b = m.start()
            base[v] = b
            occ[b] = 1
            for c in cs:
                occ[b + c] = 1
            while first_free < len(occ) and occ[first_free]:
                first_free += 1
        T = max(base[v] for v in range(nn) if real[v]) + maxc + 1
        T = max(T, occ.rfind(1) + 1)
        limit = 1 << (30 - self.shift)
        trans = [0] * T
        hashed = []
        for v in range(nn):
            if not real[v]:
                continue
            b = base[v]
            if eff_fail[v]:
                trans[b] = base[eff_fail[v]] << self.shift
            for c, w in children[v].items():
                flags = (T_OUT if out[w] is not None else 0) | (T_MORE if more[w] else 0)
                if real[w]:
                    target = base[w]
                    if out[w] is not None:
                        hashed.append((b + c, out[w]))
                else:
                    target = T + out[w]
                if target >= limit:
                    raise ValueError("automaton too large for its state shift")
                trans[b + c] = (target << self.shift | flags) | c
        self.T = T
        self.trans = trans
        self._hash(hashed)

    def _hash(self, items):
        mod = self.modulus
        if mod is None:
            mod = max(1, int(len(items) * 1.3) + 1)
        table = []
        for key, val in items:
            k = (key * 107) & 0xFFFFFFFF
            if mod:
                k %= mod
            while True:
                if k >= len(table):
                    table.extend([None] * (k - len(table) + 1))
                if table[k] is None:
                    table[k] = (key, val)
                    break
                k += 1
        self.mod = mod
        self.out = [e if e is not None else (0, 0) for e in table]

    # ---- bytes ----
    def flags(self):
        f = 0
        if self.anchored:
            f |= F_ANCHORED
        if self.records:
            f |= F_RECORDS
        f |= (self.sufw & 3) << 6
        return f, (self.sufw >> 2) & 1

    def to_bytes(self, version=1):
        f, f2 = self.flags()
        hdr = bytearray(HDR_LEN)
        struct.pack_into("<HHBB", hdr, 0, MAGIC, 0, f, f2)
        struct.pack_into("<Q", hdr, 8, version)
        struct.pack_into("<256H", hdr, 16, *self.cls)
        struct.pack_into("<II", hdr, 528, self.mask, self.shift)
        nrec = len(self.recs) if self.records else 0
        suftab = bytes(self.sufw) + b"".join(self.suffixes) if self.records and self.sufw else b""
        struct.pack_into("<IIIIII", hdr, 552, self.T, len(self.out), self.mod,
                         (nrec - 1) & 0xFFFFFFFF if self.records else 0,
                         len(suftab), len(self.tail) if self.records else 0)
        body = bytearray(hdr)
        body += struct.pack("<%dI" % self.T, *self.trans)
        for k, v in self.out:
            body += struct.pack("<II", k, v)
        if self.records:
            for i, apart, tl, off, sidx, nxt in self.recs:
                w = (i << 12) | (sidx << 5) | (apart << 2) | (1 if nxt else 0)
                body += struct.pack("<IB", w, tl) + struct.pack("<I", off)[:3]
            body += self.tail
            body += suftab
        return bytes(body)


def _fit_pattern(cs):
    """A pattern that matches (zero-width) at a base b whose own slot and
    slots b + c for every class c in cs (sorted) hold 0 in the occupancy
    array."""
    rx = b"\\x00"
    at = 0
    for c in cs:
        if c - at > 1:
            rx += b"[\\x00-\\xff]{%d}" % (c - at - 1)
        rx += b"\\x00"
        at = c
    return re.compile(b"(?=" + rx + b")")


def prefilter_block(nets4, nets6):
    blk = bytearray(PF_LEN)
    blk[0] = 2
    struct.pack_into("<I", blk, 4, 192)
    for net in nets4:
        b = net.network_address.packed[0]
        blk[12 + b // 8] |= 0x80 >> (b % 8)
    for net in nets6:
        b = net.network_address.packed[0]
        blk[44 + b // 8] |= 0x80 >> (b % 8)
    lens = sorted({n.prefixlen for n in nets6}, reverse=True)
    lens = [x for x in lens if x > 0][:128]
    blk[76:76 + len(lens)] = bytes(lens)
    return bytes(blk)


def build(patterns, version=1, prefilter=None, **kw):
    """A whole XDB file from (pattern bytes, id) pairs. prefilter: None, or
    (IPv4 networks, IPv6 networks) for the block behind the automaton."""
    a = Automaton(patterns, **kw)
    a.build()
    body = a.to_bytes(version)
    data = bytearray(12) + body
    data[0] = 1
    if prefilter is not None:
        data += prefilter_block(*prefilter)
    struct.pack_into("<I", data, 4, len(data) - 12)
    return bytes(data)


def parse(lines):
    """Reads the input format; returns (patterns, version, nets4, nets6)."""
    pats, nets4, nets6 = [], [], []
    version = 1
    for lineno, line in enumerate(lines, 1):
        w = line.split()
        if not w or w[0].startswith("#"):
            continue
        try:
            op = w[0]
            if op == "version" and len(w) == 2:
                version = int(w[1], 0)
            elif op == "dn" and len(w) == 6:
                kind, act, qos, cont = (int(x, 0) for x in w[1:5])
                name = w[5].encode()
                if 1 <= kind <= 9:
                    name = compact(name)
                pats.append((name, make_id(kind, act, qos, cont)))
            elif op == "app" and len(w) == 4:
                kind, appid = int(w[1], 0), int(w[2], 0)
                name = w[3].encode()
                if 1 <= kind <= 9:
                    name = compact(name)
                pats.append((name, (kind & 0xF) << 16 | (appid & 0xFFFF)))
            elif op in ("ip4", "ip6") and len(w) == 5:
                act, qos, cont = (int(x, 0) for x in w[1:4])
                net = ipaddress.ip_network(w[4], strict=False)
                if (net.version == 4) != (op == "ip4"):
                    raise ValueError("address family")
                kind = KIND_IP4 if op == "ip4" else KIND_IP6
                (nets4 if op == "ip4" else nets6).append(net)
                pats.append((ip_key(net), make_id(kind, act, qos, cont)))
            elif op in ("appip4", "appip6") and len(w) == 3:
                appid = int(w[1], 0)
                net = ipaddress.ip_network(w[2], strict=False)
                if (net.version == 4) != (op == "appip4"):
                    raise ValueError("address family")
                kind = KIND_IP4 if op == "appip4" else KIND_IP6
                (nets4 if op == "appip4" else nets6).append(net)
                pats.append((ip_key(net), (kind << 16) | (appid & 0xFFFF)))
            elif op == "id" and len(w) == 3:
                pats.append((bytes.fromhex(w[2]), int(w[1], 0)))
            else:
                raise ValueError("unknown line")
        except ValueError as e:
            raise SystemExit("xdbgen: line %d: %s: %s" % (lineno, e, line.strip()))
    return pats, version, nets4, nets6


def main(argv=None):
    ap = argparse.ArgumentParser(description="Builds an XDB signature database.")
    ap.add_argument("input", help="pattern list ('-' for standard input)")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--no-records", action="store_true",
                    help="whole patterns in the automaton, ids as output numbers")
    ap.add_argument("--prefix", type=int, default=4,
                    help="bytes of a pattern the automaton matches (1-7)")
    ap.add_argument("--suffix-width", type=int, default=0)
    ap.add_argument("--anchored", action="store_true")
    ap.add_argument("--modulus", type=int, default=None)
    ap.add_argument("--version", type=lambda s: int(s, 0), default=None)
    pf = ap.add_mutually_exclusive_group()
    pf.add_argument("--prefilter", action="store_true",
                    help="always write the IP prefilter block")
    pf.add_argument("--no-prefilter", action="store_true")
    a = ap.parse_args(argv)
    text = sys.stdin.read() if a.input == "-" else open(a.input, encoding="utf-8").read()
    pats, version, nets4, nets6 = parse(text.splitlines())
    if a.version is not None:
        version = a.version
    block = None
    if a.prefilter or ((nets4 or nets6) and not a.no_prefilter):
        block = (nets4, nets6)
    try:
        data = build(pats, version=version, prefilter=block,
                     records=not a.no_records, prefix=a.prefix,
                     suffix_width=a.suffix_width, anchored=a.anchored,
                     modulus=a.modulus)
    except ValueError as e:
        raise SystemExit("xdbgen: %s" % e)
    with open(a.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
