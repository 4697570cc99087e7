"""The wire format between a mesh master and its nodes, as the master sees it.

Frames and key-exchange elements share one 12-byte header: type, length of
what follows, and the raw CRC-32 of what follows (reflected polynomial
0xEDB88320, no initial or final inversion), each a big-endian unsigned 32-bit
integer. Payloads are AES-256-ECB with PKCS#7 padding; the new-node key
exchange carries its first secrets under the master's RSA key (PKCS#1 v1.5).
"""
import hashlib
import os
import struct

from cryptography.hazmat.primitives import padding as sympad
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding as asympad
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER_LEN = 12
MAX_FRAME = 32768

# Element types inside the key exchange.
ELEM_MASTER_KEY = 1
ELEM_SERVER_NONCE = 2
ELEM_CLIENT_NONCE = 3

TYPES = {
    1: "REQ_KU", 2: "RES_KU", 3: "REQ_NC", 4: "RES_NC", 5: "REP_OK", 6: "ACK_OK",
    8: "REQ_CHK", 9: "RSP_CHK", 10: "ACK_CHK", 15: "REQ_JOIN", 16: "RSP_JOIN",
    18: "REQ_RPT", 19: "RSP_RPT", 25: "REQ_WEVENT", 26: "RSP_WEVENT", 27: "REQ_STALIST",
    28: "RSP_STALIST", 31: "REQ_CHANSYNC",
    32: "RSP_CHANSYNC", 33: "ACK_CHANSYNC", 34: "REQ_COST", 35: "RSP_COST",
    36: "REQ_CLIENTLIST", 37: "RSP_CLIENTLIST", 40: "REQ_GROUPID", 41: "RSP_GROUPID",
    42: "ACK_GROUPID", 45: "REQ_TOPOLOGY", 46: "RSP_TOPOLOGY", 47: "REQ_RADARDET",
    48: "RSP_RADARDET", 49: "REQ_RELIST", 50: "RSP_RELIST", 51: "REQ_APLIST",
    52: "RSP_APLIST", 55: "REQ_CHANGED_CONFIG", 56: "RSP_CHANGED_CONFIG", 59: "REQ_LEVEL",
    60: "RSP_LEVEL",
    7: "RES_NAK", 13: "REQ_NTF", 14: "RSP_NTF", 20: "REQ_GKEY", 21: "RSP_GKEY",
    22: "ACK_GKEY", 23: "REQ_GREKEY", 24: "RSP_GREKEY", 29: "REQ_FWSTAT", 30: "RSP_FWSTAT",
    38: "REQ_ONBOARDING", 39: "RSP_ONBOARDING", 43: "REQ_SREKEY", 44: "RSP_SREKEY",
    61: "REQ_CONNDIAG", 66: "RSP_CONNDIAG",
    68: "REQ_KU_NEWOB", 69: "RES_KU_NEWOB", 70: "REQ_NC_NEWOB", 71: "RES_NC_NEWOB",
    72: "REP_OK_NEWOB", 73: "ACK_OK_NEWOB", 74: "REQ_INFO", 75: "ACK_INFO",
    76: "REQ_ADD", 77: "RSP_ADD", 78: "ACK_ADD",
}
NUMBERS = {name: num for num, name in TYPES.items()}


def type_name(t):
    return TYPES.get(t, str(t))


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc_table()


def crc32_raw(data, start=0):
    crc = start
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc & 0xFFFFFFFF


def header(t, length, crc):
    return struct.pack(">III", t, length, crc)


def frame(t, payload=b"", crc=None):
    """A header and its payload; crc overrides the computed checksum."""
    if crc is None:
        crc = crc32_raw(payload) if payload else 0
    return header(t, len(payload), crc) + payload


def parse_header(data):
    if len(data) < HEADER_LEN:
        raise ValueError("short header")
    return struct.unpack(">III", data[:HEADER_LEN])


def element(t, value, length=None, crc=None):
    """One key-exchange element; length and crc override the true words."""
    return header(t, len(value) if length is None else length,
                  crc32_raw(value) if crc is None else crc) + value


def parse_elements(data, count):
    """Reads count elements from data; every length is checked against what
    remains. Returns [(type, value, crc_ok)]; raises ValueError."""
    out = []
    pos = 0
    for _ in range(count):
        remain = len(data) - pos
        if remain < HEADER_LEN:
            raise ValueError("element header cut")
        t, length, crc = parse_header(data[pos:])
        if length == 0 or crc == 0:
            raise ValueError("empty element")
        if length > remain - HEADER_LEN:
            raise ValueError("element longer than what remains")
        value = data[pos + HEADER_LEN:pos + HEADER_LEN + length]
        out.append((t, value, crc32_raw(value) == crc))
        pos += HEADER_LEN + length
    return out


def aes_encrypt(key32, data):
    if len(key32) != 32:
        raise ValueError("AES-256 needs 32 key bytes")
    p = sympad.PKCS7(128).padder()
    padded = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key32), modes.ECB()).encryptor()
    return e.update(padded) + e.finalize()


def aes_decrypt(key32, data):
    """Plaintext, or None when the data is not a whole number of blocks or the
    padding does not check out (wrong key, damaged data)."""
    if len(key32) != 32 or not data or len(data) % 16:
        return None
    d = Cipher(algorithms.AES(key32), modes.ECB()).decryptor()
    padded = d.update(data) + d.finalize()
    u = sympad.PKCS7(128).unpadder()
    try:
        return u.update(padded) + u.finalize()
    except ValueError:
        return None


def text_payload(text):
    """A JSON text as the peers carry it: UTF-8 with its terminating NUL."""
    return text.encode() + b"\0"


def payload_text(plain):
    """The text of a decrypted payload (up to its first NUL) and whether it
    was NUL-terminated."""
    nul = plain.find(b"\0")
    if nul < 0:
        return plain.decode(errors="replace"), False
    return plain[:nul].decode(errors="replace"), True


def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def public_pem(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def rsa_decrypt(key, data):
    """PKCS#1 v1.5 decryption; None when the block does not decrypt."""
    try:
        return key.decrypt(data, asympad.PKCS1v15())
    except ValueError:
        return None


def rsa_encrypt(pub, data):
    return pub.encrypt(data, asympad.PKCS1v15())


def session_key(master_key, server_nonce, client_nonce):
    return hashlib.sha256(master_key + server_nonce + client_nonce).digest()


def key_text(key):
    """The onboarding key text both sides derive: lower-case hexadecimal."""
    return key.hex()


def text_key(text):
    """The AES key of messages under the onboarding key: the first 32
    characters of its text, taken as bytes."""
    raw = text.encode()[:32]
    return raw if len(raw) == 32 else None


def random_bytes(n=32):
    return os.urandom(n)
