#!/usr/bin/python3
"""Writes the databases of the hostor unit tests into a C header: random
pattern sets for the automaton oracle test and the three databases of the
identification tests (from identify.xdbt)."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "tools", "xdbgen"))
import xdbgen  # noqa: E402


def carray(name, data):
    body = ",".join(str(b) for b in data)
    return "static const unsigned char %s[%d] = {%s};\n" % (name, max(1, len(data)), body or "0")


def random_sets(out, count=120):
    rnd = random.Random(20261214)
    cases = []
    for n in range(count):
        alpha = bytes(rnd.sample(b"abcdefghij.-", rnd.randint(2, 5)))
        npat = rnd.randint(1, 40)
        pats = {}
        while len(pats) < npat:
            ln = rnd.randint(1, 12 if rnd.random() < 0.7 else 3)
            p = bytes(rnd.choice(alpha) for _ in range(ln))
            if p not in pats:
                pats[p] = rnd.randrange(1 << 20)
        records = rnd.random() < 0.75
        prefix = rnd.randint(1, 7)
        sufw = rnd.choice([0, 0, 1, 2, 3])
        modulus = rnd.choice([None, None, 1, 7, 0])
        plist = list(pats.items())
        try:
            db = xdbgen.build(plist, version=n + 1, records=records,
                              prefix=prefix, suffix_width=sufw,
                              modulus=modulus)
        except ValueError:
            # modulus 0 over a large automaton needs a huge table: plain
            db = xdbgen.build(plist, version=n + 1, records=records,
                              prefix=prefix, suffix_width=sufw)
        out.write(carray("rs%d_db" % n, db))
        out.write("static const struct xcase_pat rs%d_pats[] = {\n" % n)
        for p, i in plist:
            out.write('  {"%s", %d, %d},\n' % ("".join("\\x%02x" % b for b in p), len(p), i))
        out.write("};\n")
        cases.append((n, len(plist), prefix if records else 0, alpha))
    out.write("static const struct xcase random_cases[] = {\n")
    for n, npat, k, alpha in cases:
        out.write('  {rs%d_db, sizeof(rs%d_db), rs%d_pats, %d, %d, "%s"},\n'
                  % (n, n, n, npat, k, alpha.decode()))
    out.write("};\n")


def sections(path):
    out = {}
    for name, lines in _sections(path).items():
        pats, version, n4, n6 = xdbgen.parse(lines)
        block = (n4, n6) if (n4 or n6) else None
        out[name] = xdbgen.build(pats, version=version, prefilter=block,
                                 prefix=4, suffix_width=2)
    return out


def named_dbs(out, path):
    for name, db in sections(path).items():
        out.write(carray("db_%s" % name, db))


def _sections(path):
    sections = {}
    cur = None
    for line in open(path, encoding="utf-8"):
        if line.startswith("[") and line.strip().endswith("]"):
            cur = line.strip()[1:-1]
            sections[cur] = []
        elif cur:
            sections[cur].append(line)
    return sections


def guest_dbs(outdir, path):
    """The three databases as files for the guest tests, each with its
    CRC-32 in a file beside it."""
    import zlib
    for name, db in sections(path).items():
        with open(os.path.join(outdir, "hostor_%s.xdb" % name), "wb") as f:
            f.write(db)
        with open(os.path.join(outdir, "hostor_%s.crc" % name), "w") as f:
            f.write("%d\n" % zlib.crc32(db))


def main():
    src = os.path.dirname(os.path.abspath(__file__))
    if sys.argv[1] == "--guest":
        guest_dbs(sys.argv[2], os.path.join(src, "identify.xdbt"))
        return
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write("/* written by gen_cases.py */\n")
        out.write("struct xcase_pat { const char *p; unsigned len; unsigned id; };\n")
        out.write("struct xcase { const unsigned char *db; unsigned dblen; "
                  "const struct xcase_pat *pats; unsigned npats; unsigned keylen; "
                  "const char *alphabet; };\n")
        random_sets(out)
        named_dbs(out, os.path.join(src, "identify.xdbt"))
        out.write(carray("db_abc", xdbgen.build(
            [(b"abc", 1), (b"bc", 2), (b"c", 3)], prefix=7)))
        out.write(carray("db_tail", xdbgen.build([(b"abcdefgh", 9)], prefix=2)))
        out.write(carray("db_mod0", xdbgen.build(
            [(b"ab", 5), (b"abc", 6)], records=False, modulus=0)))
        out.write(carray("db_hash", xdbgen.build(
            [(b"ab", 1), (b"abcdxy", 3), (b"abcdefgh", 4)], prefix=4, suffix_width=2)))
        import ipaddress
        net = ipaddress.ip_network("2001:db8::/32")
        out.write(carray("db_ip6_noblock", xdbgen.build(
            [(xdbgen.ip_key(net), xdbgen.make_id(12, 1, 2, 5))])))
        # one output whose records need more than 31 different bytes behind
        # it, one that needs none and one that needs the suffix only
        out.write(carray("db_buckets", xdbgen.build(
            [(b"ab", 1), (b"abyz", 2)] +
            [(b"ab" + bytes([c]) + b"yz", 0x100 + c) for c in range(0x21, 0x7f)] +
            [(b"ab" + bytes([c]) + b"q", 0x200 + c) for c in range(0x30, 0x3a)],
            prefix=2, suffix_width=2)))
        out.write(carray("db_suffix", xdbgen.build(
            [(b"abxyz", 1), (b"cdxyz", 2), (b"cdqq", 3)], prefix=2, suffix_width=3)))
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
