"""The address routines against python's ipaddress module: a few thousand
generated IPv4 and IPv6 texts (validity, bytes, special classes, the text
written back) and prefix comparisons, through the dexa_addr_probe driver."""
import ipaddress
import random
import subprocess

from fwtest import build_path

PROBE = build_path("dexa", "tests", "dexa_addr_probe")

V4_LOOP = ipaddress.ip_network("127.0.0.0/8")
V4_LL = ipaddress.ip_network("169.254.0.0/16")
V4_MC = ipaddress.ip_network("224.0.0.0/4")
V6_LL = ipaddress.ip_network("fe80::/10")
V6_MC = ipaddress.ip_network("ff00::/8")
V6_ULA = ipaddress.ip_network("fc00::/7")


def probe(lines):
    r = subprocess.run([PROBE], input="".join(l + "\n" for l in lines),
                       capture_output=True, text=True, timeout=60, check=True)
    out = r.stdout.splitlines()
    assert len(out) == len(lines)
    return out


def v4_texts(rng):
    texts = []
    # Every special range and its edges, then random addresses.
    for net in ("127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                "0.0.0.0/8", "10.0.0.0/8", "240.0.0.0/4", "169.253.255.0/24", "223.255.255.0/24"):
        n = ipaddress.ip_network(net)
        texts += [str(n.network_address), str(n.broadcast_address)]
        for _ in range(20):
            texts.append(str(n.network_address + rng.randrange(n.num_addresses)))
    texts += [str(ipaddress.IPv4Address(rng.getrandbits(32))) for _ in range(1500)]
    # Texts that are not IPv4 addresses for both sides.
    texts += ["", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-1", "a.b.c.d", "1..2.3",
              "::1", "1.2.3.4 ", " 1.2.3.4", "01.2.3.4", "1.2.3.4/24", "0x7f.0.0.1"]
    return texts


def v6_texts(rng):
    texts = []
    for net in ("::1/128", "::/128", "fe80::/10", "fc00::/7", "ff00::/8", "fec0::/10",
                "2001:db8::/32", "::ffff:0:0/96", "fe00::/9", "fb00::/8"):
        n = ipaddress.ip_network(net)
        texts += [str(n.network_address), str(n.broadcast_address),
                  n.network_address.exploded]
        for _ in range(20):
            texts.append(str(n.network_address + rng.randrange(n.num_addresses)))
    for _ in range(1500):
        a = ipaddress.IPv6Address(rng.getrandbits(128) >> rng.choice([0, 0, 16, 64, 120]))
        texts.append(rng.choice([str(a), a.exploded, str(a).upper()]))
    texts += ["", ":", ":::", "1::2::3", "12345::", "g::1", "1:2:3:4:5:6:7:8:9",
              "::1.2.3.4.5", "fe80::1%eth0", "1.2.3.4", " ::1", "::1 "]
    return texts


def ip_or_none(cls, text):
    if "%" in text:  # zone ids are not address texts here
        return None
    try:
        return cls(text)
    except ValueError:
        return None


def check_family(op, texts, cls, classes):
    out = probe([f"{op} {t}" for t in texts])
    for text, line in zip(texts, out):
        valid, hexa, *flags, written = line.split(" ")
        addr = ip_or_none(cls, text)
        if addr is None:
            assert (valid, hexa) == ("0", "-"), (text, line)
            assert flags == ["0"] * len(flags), (text, line)
            continue
        assert valid == "1" and hexa == addr.packed.hex(), (text, line)
        expected = [int(c(addr)) for c in classes]
        expected.append(int(any(expected)))
        assert [int(f) for f in flags] == expected, (text, line)
        # The written text reads back as the same address.
        assert cls(written) == addr, (text, line)


def test_ipv4_texts_and_classes():
    rng = random.Random(4)
    check_family("v4", v4_texts(rng), ipaddress.IPv4Address, [
        lambda a: a in V4_LOOP,
        lambda a: a in V4_LL,
        lambda a: a in V4_MC,
        lambda a: a == ipaddress.IPv4Address("255.255.255.255"),
    ])


def test_ipv6_texts_and_classes():
    rng = random.Random(6)
    check_family("v6", v6_texts(rng), ipaddress.IPv6Address, [
        lambda a: a == ipaddress.IPv6Address("::1"),
        lambda a: a in V6_LL,
        lambda a: a in V6_MC,
        lambda a: a in V6_ULA,
    ])


def same_prefix(a, b, n):
    net = lambda x: ipaddress.ip_network(f"{x}/{n}", strict=False)
    return 0 if net(a) == net(b) else 1


def test_prefix_comparison():
    rng = random.Random(46)
    cases = []
    for op, bits, cls in (("p4", 32, ipaddress.IPv4Address), ("p6", 128, ipaddress.IPv6Address)):
        for _ in range(1500):
            a = rng.getrandbits(bits)
            # b shares a random number of leading bits with a.
            keep = rng.randrange(bits + 1)
            low = (1 << (bits - keep)) - 1
            b = (a & ~low) | (rng.getrandbits(bits) & low)
            cases.append((op, str(cls(a)), str(cls(b)), rng.randrange(-1, bits + 3)))
    cases += [("p4", "1.2.3.4", "bad", 8), ("p6", "::1", "1.2.3.4", 8)]
    out = probe([f"{op} {a} {b} {n}" for op, a, b, n in cases])
    for (op, a, b, n), line in zip(cases, out):
        limit = 32 if op == "p4" else 128
        cls = ipaddress.IPv4Address if op == "p4" else ipaddress.IPv6Address
        if ip_or_none(cls, a) is None or ip_or_none(cls, b) is None or not 0 <= n <= limit:
            expected = -1
        else:
            expected = same_prefix(a, b, n)
        assert int(line) == expected, (op, a, b, n)


def test_mac_texts():
    cases = {
        "00:11:22:33:44:55": "00:11:22:33:44:55",
        "001122334455": "00:11:22:33:44:55",
        "00-11-22-33-44-55": "00:11:22:33:44:55",
        "0:1:2:3:4:5": "00:01:02:03:04:05",
        "0:1:a:B:c:D": "00:01:0A:0B:0C:0D",
        "00:11:22:33:44": None,
        "00:11:22:33:44:55:": None,
        "001:12:23:34:45:56": None,
        "0011:22:33:44:55": None,
        "12:3456789abcde": None,
    }
    out = probe([f"mac {t}" for t in cases])
    for (text, expected), line in zip(cases.items(), out):
        assert line == (f"1 {expected}" if expected else "0 -"), text
