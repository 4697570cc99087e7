"""Seeds of posrule's survey fuzz target (see survey_fuzz.cpp): '0' and a
phone's notification payload for the survey, '1' and NMEA text for the
GNSS client's pipe reader.

    survey_fuzz_seeds.py <out-dir>
"""
import os
import socket
import struct
import sys
from functools import reduce


def payload(text2, model, when, lat, lon, major, height, htype, vert, ip="192.168.50.23"):
    loc = struct.pack("<ddddddIId", lat, lon, major, major / 2, 30.0, height, htype, 0, vert)
    return (b"\0" * 4 + socket.inet_aton(ip) + text2.ljust(64, b"\0")[:64] + model.ljust(64, b"\0")[:64] +
            struct.pack("<i", when) + b"\0" * 20 + loc)


def survey(p, rssi=-61, band=1, email=b"surveyor@example.com"):
    return b"0" + p + struct.pack("<i", rssi) + bytes([band]) + email


def checksum(body):
    return "%02X" % reduce(lambda a, c: a ^ ord(c), body, 0)


def sentence(body):
    return "$%s*%s\r\n" % (body, checksum(body))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    gga = sentence("GPGGA,123519,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,")
    unc = sentence("PGLOR,1,UNC,0.0,0.0,0.0,1.5,0.0,0.0,8.0,4.0,30")
    seeds = {
        "survey": survey(payload(b"Android 14", b"Pixel 8", 1700000000, 48.1173, 11.5167, 12.0, 545.4, 1, 3.0)),
        "survey-commas": survey(payload(b"a,b&c=d", b"Model, \"x\"\n", -5, -33.9, 151.2, 3.0, 20.0, 7, 1.0),
                                band=3, email=b"x,y@z"),
        "survey-long": survey(payload(b"T" * 64, b"M" * 64, 2147483647, 1e300, -1e300, 1e308, -1e308, 2, 1e308,
                                      ip="255.255.255.255"), rssi=-2147483648, band=2, email=b"E" * 300),
        "survey-empty": survey(b"\0" * 224, email=b""),
        "gnss-fix": b"1" + (gga + unc).encode(),
        "gnss-pieces": b"1" + ("\x07" + gga + "\x03" + unc + "$GPGSV,3,1,11,01,40,083,46*7C\r\n" + gga).encode(),
        "gnss-long-line": b"1" + ("$GPGGA," + "9" * 300 + "\r\n" + unc + gga + unc).encode(),
        "gnss-no-end": b"1" + (gga + unc[:-2]).encode(),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
