#!/usr/bin/python3
"""Writes the C++ source of config_param_table, the synchronised settings.

The table is long but regular: families of keys per Wi-Fi unit (u 0 to 3),
per guest interface (u 0 to 3, s 1 to 7) and per index. Each family is one
line below: feature id, name pattern, index set, subfeature id (a number or
a function of the index) and default (a text, or a function of the index).

usage: gen_param_table.py OUTPUT.cpp
"""
import re
import sys

UNITS = range(4)
GUESTS = [(u, s) for u in range(4) for s in range(1, 8)]

# Product settings: the maker's defaults for this router.
DEFAULT_SSID = "KORVANE"
DEFAULT_ADMIN = "admin"
DEFAULT_ADMIN_PW = "admin"           # 5 characters
DEFAULT_MOCA_PW = "99999999988888888"  # 17 digits
NTP0, NTP1 = "pool.ntp.org", "time.nist.gov"
FB_TRANSID = "0123456789abcdef"
DBLOG_TRANSID = "fedcba9876543210"

rows = []  # (name, feature, subfeature, default, cap_id, cap_value, secret)

# The settings whose values never reach a log: keys of every kind (Wi-Fi
# pass phrases, WEP and RADIUS keys, SSH authorised keys), passwords and
# account names, certificates, the security field of the guest and SDN
# profiles (it holds their pass phrases), and the rule lists, whose records
# carry other settings' values, RADIUS secrets among them. Given per family
# (the part of the name after wl<u>_, wl<u>.<s>_, apg<n>_, apm<n>_) or whole
# name. wl<u>_key is the number of the WEP key in use, not a key.
SECRET_FAMILIES = {
    "wpa_psk", "key1", "key2", "key3", "key4", "radius_key", "radius_acct_key", "radius2_key",
    "radius2_acct_key", "security",
}
SECRET_NAMES = {
    "http_username", "http_passwd", "sshd_pass", "sshd_authkeys", "rootcerts", "moca_password",
    "moca_epassword", "vlan_rulelist", "ap_wifi_rl", "vlan_rl", "sdn_rl", "subnet_rl",
    "vlan_trunk_rl", "radius_list", "ap_lanif_rl", "mlo_rl",
}


def family(name):
    """The part of a per-unit, per-guest or per-profile name after its prefix."""
    m = re.match(r"^(?:wl\d+(?:\.\d+)?|apg\d+|apm\d+)_(.+)$", name)
    return m.group(1) if m else None


def secret(name):
    return name in SECRET_NAMES or family(name) in SECRET_FAMILIES


def add(feature, name, sub, default="", cap=(0, 0)):
    rows.append((name, feature, sub, default, cap[0], cap[1], secret(name)))


def val(x, *idx):
    return x(*idx) if callable(x) else x


def per_unit(feature, suffix, sub, default="", units=UNITS):
    for u in units:
        add(feature, "wl%d_%s" % (u, suffix), val(sub, u), val(default, u))


def per_guest(feature, suffix, sub, default=""):
    for u, s in GUESTS:
        add(feature, "wl%d.%d_%s" % (u, s, suffix), val(sub, u, s), val(default, u, s))


def guest_sub(u, s):
    return 21 + 8 * (s - 1) + u


def guest_mac_sub(u, s):
    return 25 + 8 * (s - 1) + u


def guest_isolate_sub(u, s):
    # Guest interfaces 1 to 3 share the subfeature of their network; 4 to 7
    # have a block of their own.
    return guest_sub(u, s) if s < 4 else 84 + 7 * (s - 4) + u


def guest_idx(u, s):
    return 8 * u + (s - 1)  # 0..31, 28 guests numbered per unit


def guest_pos(u, s):
    return 7 * u + (s - 1)  # 0..27


# ---- feature 1: wireless -------------------------------------------------
F = 1
per_unit(F, "ssid", lambda u: 1 + u, DEFAULT_SSID)
per_unit(F, "closed", lambda u: 1 + u, "0")
per_unit(F, "wpa_psk", lambda u: 1 + u)
per_unit(F, "auth_mode_x", lambda u: 1 + u, "open")
per_unit(F, "crypto", lambda u: 1 + u, "tkip+aes")
per_unit(F, "wep_x", lambda u: 1 + u, "0")
per_unit(F, "key", lambda u: 1 + u, "1")
for k in ("key1", "key2", "key3", "key4"):
    per_unit(F, k, lambda u: 1 + u)
per_unit(F, "bw", lambda u: 5 + u, "0")
per_unit(F, "chanspec", lambda u: 5 + u, "0")
per_unit(F, "macmode", lambda u: 9 + u, "disabled")
per_unit(F, "maclist_x", lambda u: 9 + u)
per_unit(F, "timesched", lambda u: 17 + u, "0")
per_unit(F, "radius_ipaddr", lambda u: 13 + u)
per_unit(F, "radius_key", lambda u: 13 + u)
per_unit(F, "radius_port", lambda u: 13 + u, "1812")
per_unit(F, "radio", lambda u: 109 + u, "1")
per_guest(F, "closed", guest_sub, "0")
per_guest(F, "ssid", guest_sub, DEFAULT_SSID)
per_guest(F, "wpa_psk", guest_sub)
per_guest(F, "bss_enabled", guest_sub, "0")
per_guest(F, "auth_mode_x", guest_sub, "open")
per_guest(F, "crypto", guest_sub, "aes")
per_guest(F, "expire", guest_sub, "0")
per_guest(F, "lanaccess", lambda u, s: 172 + guest_pos(u, s), "off")
per_guest(F, "macmode", guest_mac_sub, "disabled")
per_guest(F, "maclist_x", guest_mac_sub)
for u in UNITS:  # two rows each: signal threshold and its roaming copy
    add(F, "wl%d_user_rssi" % u, 443 + u, "-70")
    add(F, "wl%d_user_rssi" % u, 77 + u, "-70")
add(F, "smart_connect_x", 125, "0")
add(F, "rast_static_cli_enable", 81, "0")
per_unit(F, "rast_static_client", lambda u: (82, 83, 88, 89)[u], "0")
STEER = ["0 5 3 -62 0 0 0x20", "0 5 3 -82 0 0 0x820", "", "0 5 3 -82 0 0 0x420"]
per_unit(F, "bsd_steering_policy", lambda u: 134 + u, lambda u: STEER[u])
per_unit(F, "bsd_steering_policy_x", lambda u: 137 + u,
         lambda u: {1: "0 5 3 0 0 600 0x20", 2: "0 5 3 0 700 0 0x28"}[u], units=(1, 2))
STA = ["30 -62 0 0 0 1 1 0 0 0 0x20", "30 -82 0 0 0 1 1 0 0 0 0x8020",
       "30 -82 0 0 0 1 1 0 0 0 0x4020", ""]
per_unit(F, "bsd_sta_select_policy", lambda u: 140 + u, lambda u: STA[u])
per_unit(F, "bsd_sta_select_policy_x", lambda u: 143 + u,
         lambda u: {1: "30 0 0 500 0 1 1 0 0 0 0x60", 2: "30 0 900 0 0 1 1 0 0 0 0x68"}[u],
         units=(1, 2))
IFSEL = ["eth3 eth2", "eth1 eth3", "eth1 eth2", "eth1 eth3"]
per_unit(F, "bsd_if_select_policy", lambda u: 146 + u, lambda u: IFSEL[u])
per_unit(F, "bsd_if_select_policy_x", lambda u: 149 + u,
         lambda u: {1: "eth3", 2: "eth2"}[u], units=(1, 2))
QUAL = ["0 0x0 -100", "0 0x400 -100", "0 0x0 -100", ""]
per_unit(F, "bsd_if_qualify_policy", lambda u: 152 + u, lambda u: QUAL[u])
per_unit(F, "bsd_if_qualify_policy_x", lambda u: 155 + u,
         lambda u: {1: "0 0x0 -100", 2: "0 0x4 -100"}[u], units=(1, 2))
add(F, "bsd_bounce_detect", 158, "60 2 180")
add(F, "bsd_bounce_detect_x", 159, "60 2 180")
add(F, "wps_enable", 160, "1")
per_unit(F, "ap_isolate", lambda u: 1 + u, "0")
per_guest(F, "ap_isolate", guest_isolate_sub, "0")
per_unit(F, "igs", lambda u: 77 + u, "0")
per_unit(F, "mrate_x", lambda u: 77 + u, "0")
per_unit(F, "ampdu_rts", lambda u: 77 + u, "1")
per_unit(F, "rts", lambda u: 77 + u, "2347")
per_unit(F, "dtim", lambda u: 77 + u, "1")
per_unit(F, "wme_apsd", lambda u: 77 + u, "on")
per_unit(F, "ampdu_mpdu", lambda u: 77 + u, "0")
per_unit(F, "atf", lambda u: 77 + u, "1")
per_unit(F, "txbf", lambda u: 77 + u, "1")
per_unit(F, "itxbf", lambda u: 77 + u, "1")
for u in UNITS:  # two rows each: power level and its advanced copy
    add(F, "wl%d_txpower" % u, 405 + u, "100")
    add(F, "wl%d_txpower" % u, 77 + u, "100")
per_guest(F, "iot_max_cmpt", lambda u, s: 206 + guest_pos(u, s))
per_guest(F, "timesched", lambda u, s: 162 + u, "0")
per_guest(F, "sched_v2", lambda u, s: 451 + guest_pos(u, s))
per_guest(F, "expiretime", guest_sub, "0")
add(F, "vlan_rulelist", 166)
per_unit(F, "bw_160", lambda u: 167 + u, "0")
per_unit(F, "he_features", lambda u: 200 + min(u, 2), "3")
add(F, "acs_dfs", 171, "0")
per_unit(F, "11ax", lambda u: 234 + u, "1")
per_unit(F, "ofdma", lambda u: 238 + u, "1")
per_unit(F, "be_ofdma", lambda u: 238 + u, "3")
per_unit(F, "be_mumimo", lambda u: 242 + u, "3")
add(F, "rssi_method", 246, "0")
for fam, dflt in (("radius_ipaddr", ""), ("radius_key", ""), ("radius_port", "1812"),
                  ("radius_acct_ipaddr", ""), ("radius_acct_key", ""),
                  ("radius_acct_port", "1813"), ("radius2_ipaddr", ""), ("radius2_key", ""),
                  ("radius2_port", "1812"), ("radius2_acct_ipaddr", ""),
                  ("radius2_acct_key", ""), ("radius2_acct_port", "1813")):
    per_guest(F, fam, lambda u, s: 256 + guest_pos(u, s), dflt)
per_unit(F, "twt", lambda u: 247 + u, "0")
per_unit(F, "11be", lambda u: 251 + u, "1")
per_guest(F, "11be", lambda u, s: 251 + u, "1")
per_unit(F, "rateset", lambda u: 447 + u, "default")

# ---- the other sections ----------------------------------------------------
add(2, "http_username", 113, DEFAULT_ADMIN)
add(2, "http_passwd", 113, DEFAULT_ADMIN_PW)
for name, sub, dflt in (("time_zone", 114, "GMT0"), ("time_zone_dst", 114, "0"),
                        ("time_zone_dstoff", 114, "M3.2.0/2,M10.2.0/2"),
                        ("ntp_server0", 115, NTP0), ("ntp_server1", 115, NTP1),
                        ("telnetd_enable", 116, "0"), ("sshd_enable", 117, "0"),
                        ("sshd_port", 117, "22"), ("sshd_pass", 117, "1"),
                        ("sshd_authkeys", 117, ""), ("shell_timeout", 117, "1200"),
                        ("reboot_schedule_enable", 161, "0"),
                        ("reboot_schedule", 161, "10000000300")):
    add(3, name, sub, dflt)
add(3, "reboot_schedule_type", 161, "0", cap=(42, 1))
add(3, "reboot_schedule_month", 161, "010300", cap=(42, 1))
per_unit(4, "sched_v2", 399)
for name, sub, dflt in (("cfg_alias", 118, ""), ("apps_sq", 119, ""),
                        ("preferred_lang", 120, "EN"), ("rootcerts", 202, ""),
                        ("enable_diag", 203, "2"), ("diag_interval", 203, "60"),
                        ("single_led_night_mode", 122, "0")):
    add(4, name, sub, dflt)
add(5, "log_ipaddr", 127)
for name in ("fb_transid", "fb_email_dbg", "fb_email", "fb_serviceno", "fb_ptype", "fb_pdesc",
             "fb_country", "fb_browserInfo", "fb_attach_syslog", "fb_attach_cfgfile",
             "fb_attach_modemlog", "fb_attach_wlanlog", "fb_email_provider", "dblog_enable",
             "dblog_tousb", "dblog_service", "dblog_duration", "dblog_transid"):
    dflt = {"fb_transid": FB_TRANSID, "dblog_transid": DBLOG_TRANSID}.get(name, "")
    if name.startswith(("fb_attach", "dblog_enable", "dblog_tousb", "dblog_service",
                        "dblog_duration")):
        dflt = "0"
    add(6, name, 121, dflt)
add(8, "trel_ethernet", 123, "3")
add(8, "trel_eap_bhmode", 124, "0")
add(9, "location_code", 128)
add(10, "bc_ledLv", 126, "2")
for name in ("lp55xx_lp5523_user_enable", "lp55xx_lp5523_user_col", "lp55xx_lp5523_user_beh"):
    add(13, name, 129, "0" if name.endswith("enable") else "")
add(14, "lacp_enabled", 130, "0")
add(15, "led_val", 204, "1")
add(16, "halorgb_enable", 205, "1")
add(16, "halorgb_val", 205, "255,0,0,1,0,0")
add(17, "sta_binding_list", 131)
add(19, "trel_wlc_target_bssid", 132)
for u in UNITS:
    add(19, "trel_wlc%d_target_bssid" % u, 132)
add(21, "qos_enable", 133, "0")
add(21, "qos_type", 133, "0")
per_guest(21, "bw_enabled", lambda u, s: 409 + guest_pos(u, s), "0")
per_guest(21, "bw_ul", lambda u, s: 409 + guest_pos(u, s))
per_guest(21, "bw_dl", lambda u, s: 409 + guest_pos(u, s))
add(23, "http_enable", 285, "0")
add(23, "https_lanport", 285, "80")
add(25, "channel_plan", 286, "0")
per_unit(25, "set_channel", 286)
per_unit(25, "set_bw", 286, "0")
per_unit(25, "set_nctrlsb", 286)
APG = ("enable", "ssid", "hide_ssid", "security", "bw_limit", "timesched", "sched",
       "expiretime", "ap_isolate", "macmode", "maclist", "iot_max_cmpt", "dut_list")
APG_ZERO = ("enable", "hide_ssid", "timesched", "ap_isolate", "macmode")
for fam in APG:
    for n in range(65):
        add(26, "apg%d_%s" % (n, fam), 293 + n, "0" if fam in APG_ZERO else "")
for name, feature, sub in (("ap_wifi_rl", 27, 287), ("vlan_rl", 28, 288), ("sdn_rl", 29, 289),
                           ("subnet_rl", 30, 290), ("vlan_trunk_rl", 31, 291),
                           ("radius_list", 32, 292), ("ap_lanif_rl", 33, 368)):
    add(feature, name, sub)
add(34, "moca_privacy_enable", 377, "1")
add(34, "moca_password", 377, DEFAULT_MOCA_PW)
add(34, "moca_epassword", 377, DEFAULT_MOCA_PW)
add(34, "moca_sceu_mode", 377, "7")
for n in range(1, 9):
    add(36, "poe%d_enable" % n, 369 + n - 1, "1")
for n in range(1, 9):
    add(37, "poe%d_priority" % n, 382 + n, "1")
for n in range(1, 9):
    add(38, "poe%d_limit" % n, 382 + n, "30")
# The MLD switch of its own section stands before the MLO section's copy,
# so a lookup by name finds it first.
add(46, "mld_enable", 379, "0")
add(41, "mlo_rl", 380)
add(41, "mld_enable", 379, "0")
for name in ("KORVANE_NEW_EULA", "KORVANE_NEW_EULA_from", "KORVANE_NEW_EULA_ts",
             "KORVANE_NEW_EULA_time"):
    add(42, name, 381, "0" if name == "KORVANE_NEW_EULA" else "")
APM = APG + ("mlo", "11be")
for fam in APM:
    for n in range(1, 11):
        dflt = "0" if fam in APG_ZERO + ("mlo",) else ("1" if fam == "11be" else "")
        add(45, "apm%d_%s" % (n, fam), 357 + n, dflt)
add(47, "afcd_mode", 382, "0")

def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = ['// Generated by gen_param_table.py; do not edit.',
           '#include "cm_cfgtables.h"', '',
           'const config_param config_param_table[] = {']
    for r in rows:
        out.append('\t{%s, %dULL, %d, %s, %d, %d, %s},' % (c_text(r[0]), r[1], r[2], c_text(r[3]),
                                                         r[4], r[5], "true" if r[6] else "false"))
    out.append('\t{nullptr, 0, 0, nullptr, 0, 0, false},')
    out.append('};')
    out.append('const int config_param_count = %d;' % len(rows))
    text = "\n".join(out) + "\n"
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    import os
    os.replace(tmp, sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
