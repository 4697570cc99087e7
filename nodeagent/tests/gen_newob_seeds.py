#!/usr/bin/python3
"""Seeds of the nodeagent newob fuzz target (see fuzz_newob.cpp): the
nonce elements of RES_NC_NEWOB as the test mesh master builds them, the
node's nonce last, and approval texts of REQ_ADD.

usage: gen_newob_seeds.py OUTDIR"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tools", "meshmaster"))
import mmcodec as c  # noqa: E402

NODE_NONCE = bytes(range(32))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "nonces": c.element(c.ELEM_SERVER_NONCE, b"\x01" * 32) + c.element(c.ELEM_CLIENT_NONCE, NODE_NONCE),
        "nonces-short-server": c.element(c.ELEM_SERVER_NONCE, b"\x07") + c.element(c.ELEM_CLIENT_NONCE, NODE_NONCE),
        "nonces-bad-crc": c.element(c.ELEM_SERVER_NONCE, b"\x01" * 32, crc=1) +
                          c.element(c.ELEM_CLIENT_NONCE, NODE_NONCE),
        "nonces-other-echo": c.element(c.ELEM_SERVER_NONCE, b"\x01" * 32) +
                             c.element(c.ELEM_CLIENT_NONCE, b"\x02" * 31) + b"\x03",
        "approval": json.dumps({"approval_result": 1, "ob_key": "0123456789abcdef" * 2}).encode(),
        "approval-refused": json.dumps({"approval_result": 0, "ob_key": ""}).encode(),
        "approval-null-key": b'{"approval_result":1,"ob_key":null}',
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
