"""The master's codec against independent oracles: the openssl command line
for AES-256-ECB and RSA PKCS#1 v1.5, and the published check value of the
frame checksum."""
import hashlib
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import mmcodec as c  # noqa: E402


def openssl(*args, data=b""):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


@pytest.mark.parametrize("data, crc", [(b"", 0), (b"abc", 0xCA6598D0)])
def test_crc32_raw_check_values(data, crc):
    assert c.crc32_raw(data) == crc


def test_crc32_raw_is_zlib_crc_without_inversions():
    # zlib's CRC-32 is the same table with both inversions: starting it
    # from all ones and inverting its result undoes them.
    import zlib
    data = os.urandom(257)
    assert c.crc32_raw(data) == zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


@pytest.mark.parametrize("size", [0, 1, 15, 16, 17, 100])
def test_aes_matches_openssl(size):
    key = os.urandom(32)
    data = os.urandom(size)
    ours = c.aes_encrypt(key, data)
    theirs = openssl("enc", "-aes-256-ecb", "-K", key.hex(), data=data)
    assert ours == theirs
    assert len(ours) == (size // 16 + 1) * 16
    assert c.aes_decrypt(key, theirs) == data


def test_aes_decrypt_refuses_wrong_key_and_cut_data():
    key = os.urandom(32)
    cipher = c.aes_encrypt(key, b"hello world\0")
    wrong = [c.aes_decrypt(os.urandom(32), cipher) for _ in range(8)]
    # A wrong key passes the padding check now and then (about 1 in 256).
    assert sum(w is None for w in wrong) >= 6
    assert c.aes_decrypt(key, cipher[:-1]) is None
    assert c.aes_decrypt(key, b"") is None


def test_rsa_block_openssl_encrypts_we_decrypt(tmp_path):
    key = c.new_rsa_key(1024)
    pem = tmp_path / "pub.pem"
    pem.write_bytes(c.public_pem(key))
    assert c.public_pem(key).startswith(b"-----BEGIN PUBLIC KEY-----")
    block = os.urandom(88)
    cipher = openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", str(pem),
                     "-pkeyopt", "rsa_padding_mode:pkcs1", data=block)
    assert len(cipher) == 128
    assert c.rsa_decrypt(key, cipher) == block
    assert c.rsa_decrypt(key, bytes(128)) is None


def test_short_key_cannot_carry_the_block(tmp_path):
    key = c.new_rsa_key(768)
    pem = tmp_path / "pub.pem"
    pem.write_bytes(c.public_pem(key))
    r = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", str(pem),
                        "-pkeyopt", "rsa_padding_mode:pkcs1"], input=os.urandom(88),
                       capture_output=True)
    assert r.returncode != 0  # 96-byte modulus: at most 85 bytes of data


def test_elements_round_trip_and_length_checks():
    a, b = os.urandom(32), os.urandom(32)
    data = c.element(2, a) + c.element(3, b)
    assert c.parse_elements(data, 2) == [(2, a, True), (3, b, True)]
    bad = [
        c.element(2, a) + c.element(3, b, length=33),          # one byte past the end
        c.element(2, a) + c.element(3, b, length=0xFFFFFFF0),  # far past
        c.element(2, a, length=200) + c.element(3, b),
        c.element(2, a) + c.element(3, b)[:11],                # header cut
        c.element(2, a, length=0) + c.element(3, b),
    ]
    for d in bad:
        with pytest.raises(ValueError):
            c.parse_elements(d, 2)
    (_, _, ok), _ = c.parse_elements(c.element(2, a, crc=1) + c.element(3, b), 2)
    assert not ok


def test_frame_and_keys():
    f = c.frame(74, b"xyz")
    assert c.parse_header(f) == (74, 3, c.crc32_raw(b"xyz"))
    assert c.frame(72) == bytes([0, 0, 0, 72]) + bytes(8)
    mk, sn, cn = os.urandom(32), os.urandom(32), os.urandom(32)
    k = c.session_key(mk, sn, cn)
    assert k == hashlib.sha256(mk + sn + cn).digest()
    text = c.key_text(k)
    assert len(text) == 64 and text == text.lower()
    assert c.text_key(text) == text[:32].encode()
    assert c.text_key("abc") is None
    assert c.payload_text(b"{}\0\0") == ("{}", True)
    assert c.payload_text(b"{}") == ("{}", False)
