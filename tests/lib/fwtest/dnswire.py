"""DNS wire format for test peers that announce services over mDNS: names,
resource records (class IN with the cache-flush bit) and whole answers."""
import struct


def name(n):
    """The dotted name n as length-prefixed labels ending in the root."""
    return b"".join(bytes([len(l)]) + l.encode() for l in n.split(".")) + b"\0"


def rr(owner, rtype, ttl, data):
    """One record of type rtype owned by the dotted name owner."""
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data


def packet(records):
    """An authoritative answer (id 0, no questions) holding the records."""
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def srv(port, target):
    """SRV data: priority 0, weight 0, port and the dotted target."""
    return struct.pack(">HHH", 0, 0, port) + name(target)
