"""Decodes onboarding beacon elements as a new node reads them, apart from
the agent's code: each input line is "<case>\t<hex text>\t<expected JSON>".
The expected object names the attributes in the order they must appear:
{"attrs": [[id, value], ...], "group": "<32 hex>" or null}; a value is the
attribute's bytes as hexadecimal text, or "hash" for the group hash, which
is checked against the group: its first 16 bytes are SHA-256 over the
group identifier's bytes, each masked with salt byte i mod 4, and its last
4 bytes are the salt. Exit status 0 when every line decodes as expected."""
import hashlib
import json
import sys


def tlvs(data):
    out, i = [], 0
    while i < len(data):
        if i + 2 > len(data):
            raise ValueError(f"attribute header cut at byte {i}")
        aid, alen = data[i], data[i + 1]
        if i + 2 + alen > len(data):
            raise ValueError(f"attribute {aid} of {alen} bytes runs past the end")
        out.append((aid, data[i + 2:i + 2 + alen]))
        i += 2 + alen
    return out


def hash_ok(value, group):
    if len(value) != 20 or group is None:
        return False
    digest, salt = value[:16], value[16:]
    masked = bytes(b & salt[i % 4] for i, b in enumerate(bytes.fromhex(group)))
    # The salt characters are hexadecimal digits of a random text.
    return all(chr(c) in "0123456789abcdefABCDEF" for c in salt) and \
        hashlib.sha256(masked).digest()[:16] == digest


def check(text, want):
    if len(text) % 2 or text != text.strip():
        return "not an even count of hexadecimal digits"
    attrs = tlvs(bytes.fromhex(text))
    ids = [a for a, _ in attrs]
    want_ids = [a for a, _ in want["attrs"]]
    if ids != want_ids:
        return f"attributes {ids}, expected {want_ids}"
    for (aid, value), (_, expect) in zip(attrs, want["attrs"]):
        if expect == "hash":
            if not hash_ok(value, want.get("group")):
                return f"group hash {value.hex()} does not verify"
        elif value.hex().upper() != expect.upper():
            return f"attribute {aid}: {value.hex().upper()}, expected {expect.upper()}"
    return None


def main(path):
    bad = 0
    with open(path) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    for line in lines:
        name, text, want = line.split("\t")
        err = check(text, json.loads(want))
        if err:
            print(f"{name}: {err}")
            bad += 1
    print(f"{len(lines) - bad} decoded, {bad} wrong")
    return 1 if bad or not lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
