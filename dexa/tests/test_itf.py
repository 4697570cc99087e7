"""The interface list read from the system, compared with what `ip -j addr`
shows of interfaces this test creates in its own network namespace."""
import ipaddress
import json
import subprocess

from fwtest import build_path, sh

PROBE = build_path("dexa", "tests", "dexa_itf_probe")

# name -> addresses (bridges: the namespace's kernel has them built in)
LINKS = {
    "eth0": ["203.0.113.2/24", "2001:db8:ffff::2/64"],
    "br0": ["192.168.50.1/24", "192.168.50.2/24", "fd12:3456::1/64", "fe80::5/64"],
    "LO1": ["10.1.1.1/24"],
    "lowpan0": ["10.2.2.2/24", "2001:db8:1::1/64"],
    "eth5": ["10.20.0.1/16"],
    "eth6": ["10.20.5.1/24", "2001:db8:ffff::9/48"],
    "eth7": ["169.254.3.3/16", "172.16.0.1/12"],
    "wan1": ["198.51.100.1/25", "10.20.99.1/8"],
}
WAN = ["eth0", "wan1"]


def setup_module():
    for name, addrs in LINKS.items():
        sh("ip", "link", "add", name, "type", "bridge")
        for a in addrs:
            extra = ["nodad"] if ":" in a else []
            sh("ip", "addr", "add", a, "dev", name, *extra)
        sh("ip", "link", "set", name, "up")


def system_addresses():
    """(name, family, address, prefix) in the order the kernel lists them:
    every IPv4 address, then every IPv6 address, each by interface."""
    links = json.loads(sh("ip", "-j", "addr", "show").stdout)
    rows = []
    for fam in ("inet", "inet6"):
        for link in links:
            for a in link.get("addr_info", []):
                if a["family"] == fam:
                    rows.append((link["ifname"], 2 if fam == "inet" else 10,
                                 ipaddress.ip_address(a["local"]), a["prefixlen"]))
    return rows


def expected_list(rows):
    entries = []  # [name, family, address, prefix, kind]
    for name, fam, addr, prefix in rows:
        if name[:2].lower() == "lo" or addr.is_link_local or addr.is_loopback:
            continue
        kind = 1 if name in WAN else 2
        for e in entries:
            if e[1] != fam:
                continue
            inside = lambda a, b, n: ipaddress.ip_network(f"{a}/{n}", strict=False) == \
                ipaddress.ip_network(f"{b}/{n}", strict=False)
            if name and name == e[0]:
                e[2], e[3], e[4] = addr, prefix, kind
                break
            if e[3] == prefix and e[2] == addr:
                e[0] = name or e[0]
                e[4] = kind
                break
            if e[3] < prefix and inside(e[2], addr, e[3]):
                break
            if e[3] > prefix and inside(e[2], addr, prefix):
                e[0] = name or e[0]
                e[4] = kind
                break
        else:
            entries.append([name, fam, addr, prefix, kind])
    return entries


def dump_line(e):
    name, fam, addr, prefix, kind = e
    text = str(addr) if fam == 2 else ":".join(
        addr.exploded.upper().split(":"))
    return f"[{'w' if kind == 1 else 'l'}] {name}: {text}/{prefix}"


def lookup(entries, addr):
    fam = 2 if addr.version == 4 else 10
    for name, efam, eaddr, prefix, kind in entries:
        if efam != fam:
            continue
        if eaddr == addr:
            return 3
        if ipaddress.ip_network(f"{eaddr}/{prefix}", strict=False) == \
                ipaddress.ip_network(f"{addr}/{prefix}", strict=False):
            return kind
    return 0


def test_list_matches_system():
    rows = system_addresses()
    names = {r[0] for r in rows}
    assert set(LINKS) <= names  # the test's interfaces are there
    entries = expected_list(rows)
    queries = [ipaddress.ip_address(a) for a in (
        "192.168.50.2", "192.168.50.1", "192.168.50.77", "203.0.113.2", "203.0.113.200",
        "10.20.0.1", "10.20.5.1", "10.20.200.3", "10.99.0.1", "172.20.1.1", "198.51.100.5",
        "198.51.100.200", "8.8.8.8", "10.1.1.5", "fd12:3456::1", "fd12:3456::99",
        "2001:db8:ffff::2", "2001:db8:ffff:1::1", "2001:db8:1::1", "fe80::5")]
    r = subprocess.run([PROBE, ",".join(WAN)], capture_output=True, text=True, timeout=20,
                       input="".join(f"{2 if q.version == 4 else 10} {q}\n" for q in queries))
    assert r.returncode == 0, r.stderr
    dump, answers = r.stdout.split("--\n")
    wan = sum(e[4] == 1 for e in entries)
    expected = [f"Total interfaces: {len(entries)}", f"WAN interfaces: {wan}",
                f"LAN interfaces: {len(entries) - wan}"] + [dump_line(e) for e in entries]
    assert dump.splitlines() == expected

    # The cases that motivate the rules, seen in the result.
    lines = dump.splitlines()
    assert "[l] br0: 192.168.50.2/24" in lines  # the later address of br0
    assert not any("LO1" in l or "lowpan0" in l or "169.254" in l for l in lines)
    # eth6's 10.20.5.1/24 lies in eth5's 10.20.0.1/16; wan1's 10.20.99.1/8
    # then covers that entry, which keeps its address and takes wan1's name.
    assert "[w] wan1: 10.20.0.1/16" in lines
    assert not any("10.20.5.1" in l or "10.20.99.1" in l for l in lines)

    has_lan = len(entries) > wan
    for q, line in zip(queries, answers.splitlines()):
        kind = lookup(entries, q)
        is_lan = 1 if kind == 2 else (int(not has_lan) if kind == 0 else 0)
        assert line == f"{kind} {is_lan}", (str(q), line)
