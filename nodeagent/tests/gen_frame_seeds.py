#!/usr/bin/python3
"""Seeds of the nodeagent frame fuzz target: frames as the test mesh master
sends them, encrypted under the target's session key (32 bytes of 0x42).

usage: gen_frame_seeds.py OUTDIR"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tools", "meshmaster"))
import mmcodec as c  # noqa: E402

KEY = b"\x42" * 32
GKEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def sealed(name, obj):
    return c.frame(c.NUMBERS[name], c.aes_encrypt(KEY, c.text_payload(json.dumps(obj))))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "gkey": sealed("RSP_GKEY", {"key": GKEY, "time": 30}),
        "grekey": sealed("RSP_GREKEY", {"key": GKEY, "time": 0}),
        "srekey": sealed("RSP_SREKEY", {"key": GKEY}),
        "ntf": sealed("REQ_NTF", {"notify_type": 4, "cfg_ver": "101",
                                  "time": {"time_zone": "UTC", "action_script": "restart_time"}}),
        "add": sealed("REQ_ADD", {"approval_result": 1, "ob_key": GKEY}),
        "ack-info": sealed("ACK_INFO", {"ack": 1}),
        "nc-newob": c.frame(c.NUMBERS["RES_NC_NEWOB"], c.aes_encrypt(
            KEY, c.element(c.ELEM_SERVER_NONCE, b"\x01" * 32) +
            c.element(c.ELEM_CLIENT_NONCE, b"\x02" * 32))),
        "nak": c.frame(c.NUMBERS["RES_NAK"]),
        "two": sealed("RSP_GKEY", {"key": GKEY, "time": 1}) + c.frame(c.NUMBERS["RES_NAK"]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
