"""The SDN rule interface of the platform library stand-in, loaded with ctypes
inside the runner: what it fills from /tmp/.sdn/rules.json is read back with
struct at the offsets the SDN module relies on."""
import ctypes
import json
import os
import struct

import pytest
from fwtest import build_path

LIB = build_path("platform", "shared", "libshared.so")
FIXTURE = "/tmp/.sdn/rules.json"


def text(buf, off, size):
    raw = bytes(buf[off:off + size])
    return raw.split(b"\0", 1)[0].decode()


def i32(buf, off):
    return struct.unpack_from("<i", buf, off)[0]


def u32(buf, off):
    return struct.unpack_from("<I", buf, off)[0]


def u16(buf, off):
    return struct.unpack_from("<H", buf, off)[0]


PROFILE = {
    "idx": 3, "enabled": 1, "ssid": "office net", "closed": 1,
    "bands": [
        {"band": 1, "auth_mode": "psk2", "crypto": "aes", "wpa_psk": "p" * 60, "radius_idx": 0},
        {"band": 6, "auth_mode": "wpa2", "crypto": "aes", "wpa_psk": "", "radius_idx": 2},
    ],
    "bw_enabled": 1, "bw_ul": 4000000000, "bw_dl": 2048,
    "timesched": 1, "sched": ["W03E1000", "W04E2100"], "expiretime": "1700000000",
    "ap_isolate": 1, "macmode": "allow", "maclist": ["AA:BB:CC:DD:EE:01"],
    "iot_max_cmpt": 7,
    "duts": [{"mac": "02:4E:00:00:00:01", "band": 3, "lanport": "1,L2"},
             {"mac": "02:4E:00:00:00:02", "band": 16, "lanport": ""}],
    "all_nodes": 0, "mlo": 1, "11be": 1, "skip": 0, "vid": 52, "sdn_idx": 4,
}


@pytest.fixture()
def lib():
    os.makedirs("/tmp/.sdn", exist_ok=True)
    if os.path.exists(FIXTURE):
        os.unlink(FIXTURE)
    lib = ctypes.CDLL(LIB)
    for name in ("get_apg_rule_by_idx", "get_apm_rule_by_idx", "INIT_MTLAN", "get_wifi_band_cap",
                 "get_eth_port_cap", "wgn_vlan_list_get_from_content", "wgn_vlan_list_set_to_buffer"):
        getattr(lib, name).restype = ctypes.c_void_p
    return lib


def write(doc):
    with open(FIXTURE, "w") as f:
        json.dump(doc, f)


def test_profile_record_layout(lib):
    write({"apg": [PROFILE]})
    rec = ctypes.create_string_buffer(9360)
    assert lib.get_apg_rule_by_idx(3, rec) == ctypes.addressof(rec)
    b = rec.raw
    assert i32(b, 0) == 3 and i32(b, 4) == 1
    assert text(b, 8, 68) == "office net" and i32(b, 76) == 1
    assert i32(b, 80) == 2
    for k, band in enumerate(PROFILE["bands"]):
        e = 84 + 140 * k
        assert u16(b, e) == band["band"]
        assert text(b, e + 2, 33) == band["auth_mode"]
        assert text(b, e + 35, 33) == band["crypto"]
        assert text(b, e + 68, 68) == band["wpa_psk"]
        assert i32(b, e + 136) == band["radius_idx"]
    assert (i32(b, 1204), u32(b, 1208), u32(b, 1212)) == (1, 4000000000, 2048)
    assert i32(b, 1216) == 1 and i32(b, 1220) == 2
    assert [text(b, 1224 + 25 * k, 25) for k in range(2)] == PROFILE["sched"]
    assert text(b, 2824, 260) == "1700000000"
    assert i32(b, 3084) == 1 and text(b, 3088, 36) == "allow"
    assert i32(b, 3124) == 1 and text(b, 3128, 25) == "AA:BB:CC:DD:EE:01"
    assert i32(b, 6328) == 7 and i32(b, 6332) == 2
    for k, row in enumerate(PROFILE["duts"]):
        r = 6336 + 94 * k
        assert text(b, r, 26) == row["mac"]
        assert u16(b, r + 26) == row["band"]
        assert text(b, r + 28, 66) == row["lanport"]
    assert i32(b, 9344) == 0 and u16(b, 9348) == 1 and i32(b, 9352) == 1 and i32(b, 9356) == 0
    assert lib.get_sdn_vid_by_apg_rule(rec) == 52
    assert lib.get_sdn_index(3) == 4
    assert lib.get_apg_rule_by_idx(4, rec) is None


def test_counts_and_texts_as_the_fixture_says(lib):
    # A faulty platform: counts past the arrays, a text that fills its field.
    write({"apg": [dict(PROFILE, band_count=99, sched_count=-5, dut_count=1000,
                        ssid="s" * 80)]})
    rec = ctypes.create_string_buffer(9360)
    assert lib.get_apg_rule_by_idx(3, rec)
    b = rec.raw
    assert (i32(b, 80), i32(b, 1220), i32(b, 6332)) == (99, -5, 1000)
    assert bytes(b[8:76]) == b"s" * 68  # no NUL within the field


def test_radius_mtlan_and_dut_records(lib):
    write({
        "radius": [{"idx": 2, "servers": [{"addr": "10.0.0.9", "port": 1812, "key": "k1"},
                                          {"addr": "10.0.0.9", "port": 1813, "key": "k2"}]}],
        "mtlan": [{"enabled": 1, "vid": 52, "sdn_idx": 4, "type": "GUEST", "subnet_idx": 6,
                   "apg_idx": 3},
                  {"enabled": 0, "vid": 0, "sdn_idx": 0, "type": "MAINFH", "subnet_idx": 1,
                   "apm_idx": 1}],
        "apg": [PROFILE],
    })
    blk = lib.INIT_MTLAN(ctypes.c_size_t(804))
    assert blk
    assert lib.match_radius_rl_by_cpidx(ctypes.c_void_p(blk), 2) == 1
    b = ctypes.string_at(blk, 804)
    assert text(b, 4, 64) == "10.0.0.9" and i32(b, 4 + 64) == 1812 and text(b, 4 + 68, 132) == "k1"
    assert i32(b, 204 + 64) == 1813 and text(b, 204 + 68, 132) == "k2"
    assert lib.match_radius_rl_by_cpidx(ctypes.c_void_p(blk), 5) == 0
    lib.FREE_MTLAN(ctypes.c_void_p(blk))

    arr = ctypes.create_string_buffer(832 * 32)
    n = ctypes.c_int(0)
    assert lib.get_mtlan(arr, ctypes.byref(n)) != 0 and n.value == 2
    b = arr.raw
    assert (i32(b, 0), i32(b, 4), text(b, 12, 72), i32(b, 84)) == (1, 52, "GUEST", 6)
    assert (i32(b, 832), text(b, 832 + 12, 72)) == (0, "MAINFH")
    assert lib.get_mtlan_by_idx(0, 4, arr, ctypes.byref(n)) and n.value == 1
    assert lib.get_mtlan_enable_by_idx(3) == 1 and lib.get_mtlan_enable_by_apm_idx(1) == 0
    assert lib.find_mtvlan(52) == 1 and lib.find_mtvlan(53) == 0

    rows = ctypes.create_string_buffer(94 * 32)
    assert lib.get_apg_dutlist(3, rows, 32, ctypes.byref(n), 0) == 1 and n.value == 2
    assert text(rows.raw, 94, 26) == "02:4E:00:00:00:02" and u16(rows.raw, 94 + 26) == 16


def test_rule_list_parsers(lib):
    n = ctypes.c_int(0)
    recs = ctypes.create_string_buffer(2088 * 19)
    assert lib.get_vlan_trunk_rule_list_from_buffer(b"<eth1>52,53<eth2>x<eth3>7", recs, 19,
                                                     ctypes.byref(n)) == 2
    b = recs.raw
    assert text(b, 0, 36) == "eth1" and i32(b, 36) == 2 and (i32(b, 40), i32(b, 44)) == (52, 53)
    assert text(b, 2088, 36) == "eth3" and i32(b, 2088 + 40) == 7
    recs = ctypes.create_string_buffer(1164 * 19)
    # Both forms of the Wi-Fi list: with and without a final '>' per entry.
    assert lib.get_ap_wifi_rl_from_buffer(b"<0>wl0.1,wl1.1>1<52>wl0.2>4>", recs, 19, ctypes.byref(n)) == 2
    b = recs.raw
    assert (i32(b, 0), text(b, 4, 1156), i32(b, 1160)) == (0, "wl0.1,wl1.1", 1)
    assert (i32(b, 1164), text(b, 1168, 1156), i32(b, 1164 + 1160)) == (52, "wl0.2", 4)
    recs = ctypes.create_string_buffer(1160 * 19)
    assert lib.get_ap_lanif_rl_from_buffer(b"<52>eth1,eth2", recs, 19, ctypes.byref(n)) == 1
    assert (i32(recs.raw, 0), text(recs.raw, 4, 1156)) == (52, "eth1,eth2")
    many = b"".join(b"<%d>eth1" % v for v in range(30))
    assert lib.get_ap_lanif_rl_from_buffer(many, recs, 19, ctypes.byref(n)) == 19


def test_capability_records(lib):
    write({"wifi_bands": [{"band": 1, "vifs": [{"type": 1, "prefix": "wl0.1"},
                                               {"type": 2, "prefix": "wl0.2"}]},
                          {"band": 6, "vifs": []}],
           "lan_ports": [{"index": 2, "ifname": "eth2", "phy_port_id": 3, "ext_port_id": 0,
                          "label_name": "L2", "max_rate": 1000}]})
    arr = ctypes.create_string_buffer(2184 * 8)
    n = ctypes.c_int(0)
    assert lib.get_wifi_band_cap(arr, 8, ctypes.byref(n)) and n.value == 2
    b = arr.raw
    assert u16(b, 0) == 1 and i32(b, 4) == 2
    assert u16(b, 8) == 1 and text(b, 8 + 35, 33) == "wl0.1"
    assert u16(b, 8 + 68) == 2 and text(b, 8 + 68 + 35, 33) == "wl0.2"
    assert u16(b, 2184) == 6 and i32(b, 2184 + 4) == 0
    ports = ctypes.create_string_buffer(100 * 64)
    assert lib.get_eth_port_cap(2, ports, 64, ctypes.byref(n)) and n.value == 1
    b = ports.raw
    assert (i32(b, 0), text(b, 4, 12), i32(b, 16), i32(b, 20), text(b, 24, 36), i32(b, 60)) == \
        (2, "eth2", 3, 0, "L2", 1000)
    assert lib.get_eth_port_cap(1, ports, 64, ctypes.byref(n)) and n.value == 0


def test_told_to_fail(lib):
    write({"apg": [PROFILE], "fail": ["get_apg_rule_by_idx", "INIT_MTLAN"]})
    rec = ctypes.create_string_buffer(9360)
    assert not lib.get_apg_rule_by_idx(3, rec)
    assert not lib.INIT_MTLAN(ctypes.c_size_t(832))


def test_guest_vlan_entries(lib):
    e = ctypes.create_string_buffer(140 * 8)
    n = ctypes.c_int(0)
    assert lib.wgn_vlan_list_get_from_content(b"<1>501>0>0001>00020000<1>502>0>0000>00000003", e, 8,
                                              ctypes.byref(n), 1)
    assert n.value == 2
    b = e.raw
    assert (i32(b, 4), text(b, 27, 33), text(b, 60, 80)) == (501, "0001", "00020000")
    out = ctypes.create_string_buffer(256)
    assert lib.wgn_vlan_list_set_to_buffer(e, 2, out, 256)
    assert out.value == b"<1>501>0>0001>00020000<1>502>0>0000>00000003"
