"""Seeds of the nodeagent exchange fuzz target: record lists (kind, flags,
2-byte big-endian length, body) after the road's byte, as the target reads
them (see fuzz_exchange.cpp). The master's notifications are the texts of
seeds/notify; the harness seals every body itself.

    gen_exchange_seeds.py <out-dir>
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEAL, WRONG_LEN, ELEMENTS, WRONG_CRC = 1, 2, 4, 8


def rec(kind, flags, body):
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    if isinstance(body, str):
        body = body.encode()
    return struct.pack(">BBH", kind, flags, len(body)) + body


def element(etype, value):
    crc = crc32_raw(value)
    return struct.pack(">III", etype, len(value), crc) + value


def crc32_raw(data):
    # The reflected table of 0xEDB88320, started at 0, no inversions.
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


# Road 0: the new node's key exchange (kinds: 0 RES_KU_NEWOB, 1 RES_NC_NEWOB,
# 2 ACK_OK_NEWOB, 3 ACK_INFO, 4 REQ_ADD, 5 RES_KU, 6 RES_NC, 7 REQ_NTF, 8 raw).
def key_exchange():
    nonce = bytes(range(32))
    approve = {"approval_result": 1, "ob_key": "0123456789abcdef"}
    yield "admission", [rec(0, SEAL, b""), rec(1, SEAL, nonce), rec(2, 0, b""), rec(3, SEAL, {"ok": 1}),
                        rec(4, SEAL, approve)]
    yield "admission-refused", [rec(0, SEAL, b""), rec(1, SEAL, nonce), rec(4, SEAL, {"approval_result": 0,
                                                                                     "ob_key": ""})]
    # An approval whose text is empty: the node's RSP_ADD carries nothing back.
    yield "admission-empty-approval", [rec(0, SEAL, b""), rec(1, SEAL, nonce), rec(4, SEAL, b"")]
    yield "admission-notify", [rec(0, SEAL, b""), rec(1, SEAL, nonce),
                               rec(7, SEAL, {"notify_type": 17, "ob_status": 2})]
    yield "join", [rec(5, SEAL, b""), rec(6, SEAL, nonce)]
    # The element text itself: a server nonce followed by a client nonce of
    # the wrong value, and one whose length runs past the end.
    yield "nonce-elements", [rec(0, SEAL, b""),
                             rec(1, SEAL | ELEMENTS, element(2, nonce) + element(3, bytes(32)))]
    yield "nonce-overlong", [rec(0, SEAL, b""),
                             rec(1, SEAL | ELEMENTS, struct.pack(">III", 2, 4096, 1) + nonce)]
    yield "public-key-text", [rec(0, 0, b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")]
    yield "checksums", [rec(3, SEAL | WRONG_CRC, {"a": 1}), rec(4, WRONG_LEN, b"x" * 40)]


# Road 1: the master's messages (kinds: 0 REQ_NTF, 1 RSP_CHK, 2 RSP_RPT,
# 3 RSP_CHANSYNC, 4 RSP_TOPOLOGY, 5 RSP_RELIST, 6 RSP_APLIST, 7 RSP_GROUPID,
# 8 RSP_LEVEL, 9 RSP_COST, 10 RSP_JOIN, 11 RSP_SREKEY, 12 RSP_GKEY,
# 13 RSP_GREKEY, 14 raw).
def master_messages():
    notify = os.path.join(HERE, "seeds", "notify")
    for name in sorted(os.listdir(notify)):
        with open(os.path.join(notify, name), "rb") as f:
            yield "ntf-" + os.path.splitext(name)[0], [rec(0, SEAL, f.read())]
    sta = "02:00:00:00:00:21"
    yield "force-roaming", [rec(0, SEAL, {"notify_type": 29, "action_id": 3,
                                          "data": {"sta": sta, "block_time": 30, "target_ap": "02:4E:00:00:00:09"}})]
    yield "force-roaming-text-time", [rec(0, SEAL, {"notify_type": 29, "action_id": 3,
                                                    "data": {"sta": sta, "block_time": "30"}})]
    yield "relist-update", [rec(0, SEAL, {"notify_type": 24, "relist": {"02:4E:00:00:00:0A": {
        "sta2g": "02:4E:00:00:01:0A"}}})]
    yield "binding", [rec(0, SEAL, {"notify_type": 30, "sta_binding_list": {"02:00:00:00:00:01": "02:4E:00:00:00:02"}})]
    yield "check", [rec(1, SEAL, {"cfg_ver": "7", "time": {"time_zone": "CET"}}), rec(1, 0, b"")]
    yield "report-answer", [rec(2, SEAL, {"wireless": {"wl0_chanspec": "6"}}), rec(3, SEAL, {"wl0_chanspec": "36/80"})]
    yield "lists", [rec(4, SEAL, {"02:4E:00:00:00:02": {"level": 1}}), rec(5, SEAL, {"02:4E:00:00:00:0A": {
        "sta5g": "02:4E:00:00:02:0A"}}), rec(6, SEAL, {"02:4E:00:00:00:0A": {"2g": "02:4E:00:00:03:0A"}}),
        rec(7, SEAL, {"group_id": "abc"}), rec(8, SEAL, {"level": 2}), rec(9, SEAL, {"cost": 1})]
    yield "keys", [rec(12, SEAL, {"key": ":".join("%02x" % (0xa0 + i) for i in range(32)), "time": 5}),
                   rec(11, SEAL, {"key": ":".join("%02x" % (0x10 + i) for i in range(32))}),
                   rec(13, SEAL, {"key": ":".join("%02x" % (0x30 + i) for i in range(32)), "time": 0})]
    # The firmware service's notifications (one to a connection: a
    # notification ends the master's exchange): a check with its settings,
    # a download, the status reports, the upgrade, the cancels, the end.
    yield "firmware-8-check", [rec(0, SEAL, {"notify_type": 8, "apps_sq_path": "1",
                                             "auto_upgrade_enable": "1", "beta_path": "0"})]
    for t, what in ((9, "download"), (10, "check-report"), (11, "download-report"), (12, "upgrade"),
                    (13, "cancel-check"), (14, "cancel-upgrade"), (15, "clear")):
        yield f"firmware-{t}-{what}", [rec(0, SEAL, {"notify_type": t})]
    yield "join-answer", [rec(10, SEAL, {"private_feature": {"x": 1}})]
    yield "unsealed", [rec(0, 0, b"\x00" * 48), rec(14, WRONG_CRC, b"\x0d" + b"y" * 31)]


# Road 2: datagrams (kinds 0-6: types 1-7, 7 raw, 8 the rate limit's
# script); bits 4-6 of the flags pick the sender 127.0.0.1 (this node) to
# 127.0.0.8.
def datagrams():
    sta = "02:00:00:00:00:31"
    rast = {"RAST": {"EID": "1", "STA": sta, "RSSI": "-70", "SOURCE": "02:4E:00:00:00:0A"}}
    yield "stamon", [rec(0, SEAL | 0x20, rast), rec(1, SEAL | 0x20, {"RAST": {"EID": "2", "STA": sta,
                                                                              "RSSI": "-50"}})]
    yield "acl-filter-exap", [rec(2, SEAL | 0x30, {"RAST": {"EID": "3", "STA": sta}}),
                              rec(3, SEAL | 0x30, {"RAST": {"EID": "4", "STA": sta}}),
                              rec(6, SEAL | 0x30, {"RAST": {"EID": "7", "STA": sta}})]
    yield "chksta", [rec(4, SEAL | 0x40, {"CHKSTA": {"EID": 1, "STA": sta, "DATA": "x"}}),
                     rec(5, SEAL | 0x40, {"CHKSTA": {"EID": 2}})]
    yield "own-and-bad", [rec(0, SEAL, rast), rec(0, WRONG_CRC | 0x20, b"z" * 20), rec(7, WRONG_LEN | 0x20, b"\x09")]
    yield "burst", [rec(0, SEAL | 0x50, rast)] * 25
    # A forwarded request with a second event after its object: dropped
    # whole, never handed on in part checked.
    yield "forward-two-texts", [rec(3, SEAL | 0x20, '{"RAST":{"EID":9,"STA":"x"}}{"RAST":{"EID":4,"STA":"y"}}'),
                                rec(6, SEAL | 0x20, '{"EXAP":1}}')]
    yield "rate-script", [rec(8, 0, bytes([1, 0] * 30 + [2, 5] * 20 + [1, 250] * 5))]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for road, gen in enumerate((key_exchange, master_messages, datagrams)):
        for name, recs in gen():
            with open(os.path.join(out, "%d-%s" % (road, name)), "wb") as f:
                f.write(bytes([road]) + b"".join(recs))


if __name__ == "__main__":
    main()
