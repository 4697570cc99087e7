"""Whole Ethernet frames carrying UDP, for test peers that write their own
frames on a raw packet socket (any source address and MAC they like)."""
import socket
import struct


def checksum(data):
    """The Internet checksum (ones' complement of the ones' complement sum)."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def mac_bytes(text):
    """The six bytes of a MAC written "aa:bb:cc:dd:ee:ff"."""
    return bytes(int(x, 16) for x in text.split(":"))


def group_mac(dst):
    """The destination MAC of the IPv4 or IPv6 address dst: its multicast
    group MAC, or the broadcast MAC for 255.255.255.255."""
    if ":" in dst:
        b = socket.inet_pton(socket.AF_INET6, dst)
        return b"\x33\x33" + b[12:]
    b = socket.inet_aton(dst)
    if b == b"\xff\xff\xff\xff":
        return b"\xff" * 6
    return bytes([0x01, 0x00, 0x5e, b[1] & 0x7f, b[2], b[3]])


def _udp(pseudo, sport, dport, payload, bad_sum):
    ulen = 8 + len(payload)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    c = checksum(pseudo + udp) or 0xFFFF
    if bad_sum:
        c ^= 0x5A5A
    return udp[:6] + struct.pack("!H", c) + udp[8:]


def udp4(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload, ttl=255, ident=0,
         more_fragments=False, bad_sum=False, bad_ip=False, options=b"", vlan=None):
    """An IPv4 UDP frame. bad_sum spoils the UDP checksum, bad_ip the IPv4
    header checksum; more_fragments announces fragments that never come;
    options (a multiple of 4 bytes) go in the IPv4 header; vlan: the VLAN
    id of an 802.1Q tag put before the IPv4 type."""
    ulen = 8 + len(payload)
    s4, d4 = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    udp = _udp(s4 + d4 + struct.pack("!BBH", 0, 17, ulen), sport, dport, payload, bad_sum)
    flags = 0x2000 if more_fragments else 0
    ihl = 5 + len(options) // 4
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + ulen, ident, flags, ttl, 17, 0,
                      s4, d4) + options
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr) ^ (0x5A5A if bad_ip else 0)) + hdr[12:]
    tag = b"" if vlan is None else b"\x81\x00" + struct.pack("!H", vlan & 0xFFF)
    return dst_mac + src_mac + tag + b"\x08\x00" + hdr + udp


def udp6(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload, hops=1, bad_sum=False):
    """An IPv6 UDP frame. bad_sum spoils the UDP checksum."""
    ulen = 8 + len(payload)
    s6 = socket.inet_pton(socket.AF_INET6, src_ip)
    d6 = socket.inet_pton(socket.AF_INET6, dst_ip)
    udp = _udp(s6 + d6 + struct.pack("!I3xB", ulen, 17), sport, dport, payload, bad_sum)
    ip = struct.pack("!IHBB", 6 << 28, ulen, 17, hops) + s6 + d6
    return dst_mac + src_mac + b"\x86\xdd" + ip + udp


def udp4_fragments(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload, size, ident,
                   ttl=255):
    """An IPv4 UDP datagram in fragments of size bytes of IP payload each (a
    multiple of 8; the last may be shorter), as the frames that carry them,
    the first first."""
    ulen = 8 + len(payload)
    s4, d4 = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    udp = _udp(s4 + d4 + struct.pack("!BBH", 0, 17, ulen), sport, dport, payload, False)
    out = []
    for pos in range(0, len(udp), size):
        part = udp[pos:pos + size]
        flags = (0x2000 if pos + size < len(udp) else 0) | (pos // 8)
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(part), ident, flags, ttl, 17, 0,
                          s4, d4)
        hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
        out.append(dst_mac + src_mac + b"\x08\x00" + hdr + part)
    return out


def udp6_fragments(src_mac, dst_mac, src_ip, dst_ip, sport, dport, payload, size, ident,
                   hops=255, hop_by_hop=False):
    """An IPv6 UDP datagram in fragments (a fragment header each) of size
    bytes of fragmentable part each (a multiple of 8; the last may be
    shorter), as the frames that carry them, the first first. hop_by_hop
    puts a hop-by-hop options header (one PadN option) before each
    fragment header."""
    ulen = 8 + len(payload)
    s6 = socket.inet_pton(socket.AF_INET6, src_ip)
    d6 = socket.inet_pton(socket.AF_INET6, dst_ip)
    udp = _udp(s6 + d6 + struct.pack("!I3xB", ulen, 17), sport, dport, payload, False)
    out = []
    for pos in range(0, len(udp), size):
        part = udp[pos:pos + size]
        more = 1 if pos + size < len(udp) else 0
        frag = struct.pack("!BBHI", 17, 0, pos | more, ident)
        ext = struct.pack("!BB6s", 44, 0, b"\x01\x04\0\0\0\0") if hop_by_hop else b""
        ip = struct.pack("!IHBB", 6 << 28, len(ext) + 8 + len(part), 0 if hop_by_hop else 44,
                         hops) + s6 + d6
        out.append(dst_mac + src_mac + b"\x86\xdd" + ip + ext + frag + part)
    return out
