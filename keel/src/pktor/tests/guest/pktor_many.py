#!/usr/bin/python3
"""Writes the description of a rule file with enough rules for the module to
build its prefilter: a rule that sets flag 40 before a search that fails,
300 rules each searching its own host name, and a byte test at the start.

    pktor_many.py OUT.xrs
"""
import os
import sys


def main(path):
    rules = ['    rule 9000 {\n      flag set 40\n      search "absent-literal"\n      match\n    }\n']
    for i in range(1, 301):
        rules.append(f'    rule {i} {{\n      source host\n      search "site{i:03d}.example" cursor nocase\n'
                     f'      match action=1 qos=2 type=3\n    }}\n')
    rules.append('    rule 9001 {\n      bytes n=4 at=0 "POST"\n      match action=4 qos=5 type=6\n    }\n')
    text = "program general dir=1 kind=3 {\n" + "".join(rules) + "}\n"
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1])
