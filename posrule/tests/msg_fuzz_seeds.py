#!/usr/bin/python3
"""Writes seeds of the posrule message fuzz target into a folder: phone
notifications for each phone of the target's ARP table, with a weak and a
strong signal, and one for an address the table lacks; an AFC daemon
request, and eapd association events (one for an interface the library
knows, one for another).

Input layout of the target: byte 0 picks the socket (value % 3, 1 = the
mobile daemon) and, for a notification, the phone ((value // 3) % 4, 3 =
keep the message's own address); byte 1 the state and the stations' signal
(-(value % 100) dBm); the rest is the message."""
import os
import struct
import sys


def notification(lat, lon, model):
    header = struct.pack("<HHIiI", 0x8000, 224, 1, 1700000000, 0)
    location = struct.pack("<6dIId", lat, lon, 5.0, 4.0, 15.0, 12.0, 0, 0, 2.0)
    payload = (bytes(4) + struct.pack("<I", 0) + bytes(64) + model.encode().ljust(64, b"\0")
               + struct.pack("<i", 0) + bytes(20) + location)
    assert len(payload) == 224
    return header + payload


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    msg = notification(47.25, 8.5, "Pixel 7")
    seeds = {
        "phone0-weak": bytes([1 + 3 * 0, 70]) + msg,
        "phone0-strong": bytes([1 + 3 * 0, 40]) + msg,
        "phone1-weak": bytes([1 + 3 * 1, 82]) + msg,
        "unassociated": bytes([1 + 3 * 2, 70]) + msg,
        "own-address": bytes([1 + 3 * 3, 70]) + msg,
    }
    # The AFC daemon's request: header (type 0, payload length, sequence,
    # time, status), then the duration and the cached flag, padded to the
    # least payload a request has.
    afc_payload = struct.pack("<HH", 3600, 0).ljust(140, b"\0")
    afc = struct.pack("<HHIiI", 0, len(afc_payload), 7, 1700000000, 0) + afc_payload
    seeds["afcd-request"] = bytes([0, 70]) + afc
    # Byte 1 % 3 is the state the message finds (0 idle, 1 collecting, 2 a
    # request pending): the request and a phone's notification in each.
    seeds["afcd-request-idle"] = bytes([0, 69]) + afc
    seeds["afcd-request-pending"] = bytes([0, 71]) + afc
    seeds["phone0-idle"] = bytes([1 + 3 * 0, 69]) + msg
    seeds["phone0-pending"] = bytes([1 + 3 * 0, 71]) + msg
    # eapd: the interface name, the event (network order) at byte 44, the
    # station's MAC at byte 64; 8 is an association.
    for name, ifname in (("eapd-assoc", b"wl1"), ("eapd-other-interface", b"eth9")):
        event = bytearray(80)
        event[0:len(ifname)] = ifname
        event[44:48] = struct.pack(">I", 8)
        event[64:70] = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
        seeds[name] = bytes([2, 70]) + bytes(event)
        seeds[name + "-pending"] = bytes([2, 71]) + bytes(event)
    for name, data in seeds.items():
        tmp = os.path.join(out, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(out, name))


if __name__ == "__main__":
    main()
