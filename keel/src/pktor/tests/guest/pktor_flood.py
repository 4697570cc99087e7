#!/usr/bin/python3
"""Writes the description of a rule file whose prefilter index holds as many
literal entries under one 3-byte window as it can take (8,180 rules of 16
four-byte literals each, 130,880 literals), next to 64 ordinary rules that
a direction-1 TCP packet runs, each searching its own host name:

    pktor_flood.py other OUT.xrs   the literals "aba"+x in the general
                                   program of direction 0 (a direction-1
                                   packet never runs it); a payload of
                                   "abab..." meets their window everywhere
    pktor_flood.py zeros OUT.xrs   the literals "\\0\\0\\0"+x in the UDP
                                   detection program; a run of zero bytes
                                   or of blanks meets their window
    pktor_flood.py first OUT.xrs   the "aba"+x literals behind a first rule
                                   that matches every packet (in the
                                   program the packet runs), no host rules
    pktor_flood.py groups OUT.xrs  60,000 rules that test bytes at fixed
                                   offsets, 60,000 groups of the index (one
                                   byte and two at each of offsets 0 to
                                   29,999), in the general program of
                                   direction 0

No literal is in a payload made of one of those runs, so none of their
rules matches.
"""
import os
import sys

FLOOD_RULES = 8180
ALT = 16


def host_rules():
    return "".join(f'    rule {i} {{\n      search "site{i:03d}.example" nocase\n'
                   f'      match action=1 qos=2 type=3\n    }}\n' for i in range(1, 65))


def flood_rules(prefix):
    # x: 16 bytes that are in none of the payloads ('c' to 'r'); with
    # bit 5 set they differ from 'b' and from a blank as well
    pats = " ".join('"%s%s"' % (prefix, chr(ord('c') + k)) for k in range(ALT))
    return "".join(f'    rule {10000 + i} {{\n      search {pats}\n      match action=6\n    }}\n'
                   for i in range(FLOOD_RULES))


def group_rules():
    return "".join(f'    rule {1000 + 2 * k + n - 1} {{\n      seek {k}\n'
                   f'      bytes n={n} at=0 cursor {"0x7e" if n == 1 else "0x7e7e"}\n'
                   f'      match action=5\n    }}\n'
                   for k in range(30000) for n in (1, 2))


def main(kind, path):
    if kind == "other":
        text = ("program general dir=1 kind=3 {\n" + host_rules() + "}\n" +
                "program general dir=0 kind=3 {\n" + flood_rules("aba") + "}\n")
    elif kind == "zeros":
        text = ("program general dir=1 kind=3 {\n" + host_rules() + "}\n" +
                "program detect kind=4 {\n" + flood_rules("\\x00\\x00\\x00") + "}\n")
    elif kind == "first":
        text = ("program general dir=1 kind=3 {\n"
                "    rule 1 {\n      match action=7\n    }\n" + flood_rules("aba") + "}\n")
    elif kind == "groups":
        text = ("program general dir=1 kind=3 {\n" + host_rules() + "}\n" +
                "program general dir=0 kind=3 {\n" + group_rules() + "}\n")
    else:
        raise SystemExit("usage: pktor_flood.py other|zeros|first|groups OUT.xrs")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
