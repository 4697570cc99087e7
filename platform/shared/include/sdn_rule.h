/*
 * The SDN and guest-network rule interface of the shared platform library
 * (stand-in), and the fixed records it fills.
 *
 * Every record is laid out byte for byte as the router's library fills it
 * (little-endian, the same on the 64-bit build machine and on the router's
 * 32-bit ARM): the static_asserts below pin each size and each offset the
 * SDN module reads. Texts are NUL-terminated within their field, but a
 * reader bounds every text by its field and every count by its array.
 *
 * Where the stand-in takes its data from: one JSON file per node,
 * /tmp/.sdn/rules.json (see platform/README.md for its members). It is read
 * afresh at every call; a missing or broken file means "no profiles". The
 * words of its member "fail" name calls that then fail.
 */
#ifndef PLATFORM_SDN_RULE_H
#define PLATFORM_SDN_RULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SDN_FIXTURE_FILE "/tmp/.sdn/rules.json"

#define SDN_MAX_APM 9           /* APM profiles: indexes 1..9 */
#define SDN_MAX_APG 18          /* APG profiles: indexes 1..18 */
#define SDN_BAND_ENTRIES 8      /* Wi-Fi band entries of a profile */
#define SDN_SCHED_ITEMS 64      /* schedule items of a profile */
#define SDN_MACLIST_ITEMS 128   /* MAC-list items of a profile */
#define SDN_DUT_ROWS 32         /* node rows of a profile */
#define SDN_MTLAN_MAX 32        /* records in a block of INIT_MTLAN */
#define SDN_RULE_RECORDS 19     /* records of the parsed rule lists */
#define SDN_TRUNK_VIDS 512      /* VLAN ids of one trunk record */
#define SDN_WIFI_BANDS 8        /* bands of get_wifi_band_cap */
#define SDN_BAND_VIFS 32        /* virtual interfaces per band */
#define SDN_ETH_PORTS 64        /* ports of get_eth_port_cap */
#define WGN_VLAN_ENTRIES 8      /* guest VLAN rule entries */

/* A Wi-Fi band entry of a profile (140 bytes). */
typedef struct sdn_band_entry {
	uint16_t band;          /* band bits */
	char auth_mode[33];
	char crypto[33];
	char wpa_psk[68];
	int32_t radius_idx;     /* RADIUS profile index, 0 for none */
} sdn_band_entry;

/* A node row of a profile, and of get_apg_dutlist (94 bytes). */
typedef struct dut_row {
	char mac[26];
	uint16_t band;          /* band bits */
	char lanport[66];       /* LAN-port labels, comma-separated */
} dut_row;

/* An APM or APG profile (9360 bytes). */
typedef struct sdn_profile_record {
	int32_t idx;                    /* the profile's own index */
	int32_t enabled;
	char ssid[68];
	int32_t closed;
	int32_t band_count;
	sdn_band_entry bands[SDN_BAND_ENTRIES];
	int32_t bw_enabled;
	uint32_t bw_ul;
	uint32_t bw_dl;
	int32_t timesched;
	int32_t sched_count;
	char sched[SDN_SCHED_ITEMS][25];
	char expiretime[260];
	int32_t ap_isolate;
	char macmode[36];
	int32_t maclist_count;
	char maclist[SDN_MACLIST_ITEMS][25];
	int32_t iot_max_cmpt;
	int32_t dut_count;
	dut_row duts[SDN_DUT_ROWS];
	int32_t all_nodes;              /* the profile applies to every node */
	uint16_t mlo;                   /* non-zero: the profile uses MLO */
	uint16_t reserved;
	int32_t be11;                   /* 1: Wi-Fi 7 mode on */
	int32_t skip;                   /* 1: passed over everywhere */
} sdn_profile_record;

/* A RADIUS server block (200 bytes) and the RADIUS record (804 bytes):
 * servers[0] RADIUS, [1] accounting, [2] second RADIUS, [3] its
 * accounting. */
typedef struct radius_server_block {
	char addr[64];
	int32_t port;
	char key[132];
} radius_server_block;

typedef struct radius_server_record {
	int32_t idx;
	radius_server_block servers[4];
} radius_server_record;

/* One multi-LAN (832 bytes). */
typedef struct mtlan_entry {
	int32_t enabled;
	int32_t vid;
	int32_t sdn_idx;
	char type[72];          /* "MAINFH", "MAINBH" or another name */
	int32_t subnet_idx;
	int32_t apg_idx;        /* the APG profile it serves, 0 for none */
	int32_t apm_idx;        /* the APM profile it serves, 0 for none */
	char reserved[736];
} mtlan_entry;

/* One parsed record of "apg<N>_dut_list" (56 bytes). */
typedef struct dut_list_entry {
	char mac[20];
	int32_t band;
	char lanport[32];
} dut_list_entry;

/* The parsed rule lists (2088, 1160 and 1164 bytes). */
typedef struct vlan_trunk_record {
	char port[36];
	int32_t vid_count;
	int32_t vids[SDN_TRUNK_VIDS];
} vlan_trunk_record;

typedef struct ap_lanif_record {
	int32_t vid;
	char ifnames[1156];
} ap_lanif_record;

typedef struct ap_wifi_record {
	int32_t vid;
	char ifnames[1156];
	int32_t sdn_idx;
} ap_wifi_record;

/* The node's Wi-Fi bands and their virtual interfaces (68 and 2184
 * bytes). */
typedef struct vif_cap_record {
	uint16_t type;
	char ifname[33];
	char prefix[33];
} vif_cap_record;

typedef struct wifi_band_cap_record {
	uint16_t band;          /* band bits */
	uint16_t reserved;
	int32_t count;          /* virtual interfaces */
	vif_cap_record vifs[SDN_BAND_VIFS];
} wifi_band_cap_record;

/* An Ethernet port (100 bytes). */
typedef struct eth_port_cap_record {
	int32_t index;
	char ifname[12];
	int32_t phy_port_id;
	int32_t ext_port_id;
	char label_name[36];
	int32_t max_rate;
	char reserved[36];
} eth_port_cap_record;

/* A guest VLAN rule entry (140 bytes). wl2g: the 2.4 GHz radio's part,
 * wlother: 4 characters per further radio (the 5 GHz, then the first and
 * the second 6 GHz radio); a part read as a decimal number above 0 is the
 * subunit of that radio's guest interface in the VLAN. */
typedef struct wgn_vlan_entry {
	int32_t enabled;
	int32_t vid;
	char prio[19];
	char wl2g[33];
	char wlother[80];
} wgn_vlan_entry;

/* ---- Profiles ---- */

/* Fill a zeroed record with the profile of that index; the record, or NULL
 * when there is none. */
sdn_profile_record *get_apg_rule_by_idx(int idx, sdn_profile_record *record);
sdn_profile_record *get_apm_rule_by_idx(int idx, sdn_profile_record *record);
/* The APM profile's type name ("MAINFH", "MAINBH", ...) into buf; buf, or
 * NULL when unknown. */
char *get_sdn_type_by_apm(const sdn_profile_record *record, char *buf, int len);
/* The VLAN id of an APG profile, -1 when unknown. */
int get_sdn_vid_by_apg_rule(const sdn_profile_record *record);
/* The SDN index of an APG or APM profile index, -1 when unknown. */
int get_sdn_index(int apg_idx);
int get_sdn_index_by_apm(int apm_idx);
/* Fills the RADIUS record of a RADIUS profile index; 0 when there is
 * none. */
int match_radius_rl_by_cpidx(radius_server_record *record, int radius_idx);
/* The node rows of an APG profile (at most max); 1 with *count set, 0
 * when the profile is unknown. flags: unused, 0. */
int get_apg_dutlist(int apg_idx, dut_row *rows, int max, int *count, int flags);

/* ---- Multi-LANs ---- */

/* A zeroed block for SDN_MTLAN_MAX records of size bytes (804, 832 or 56;
 * at least 19 records); NULL for another size. FREE_MTLAN frees it. */
void *INIT_MTLAN(size_t size);
void FREE_MTLAN(void *block);
/* Every multi-LAN into array (at most SDN_MTLAN_MAX); non-zero with *count
 * set, 0 on failure. */
int get_mtlan(mtlan_entry *array, int *count);
/* The multi-LANs of an APG profile (kind 1) or of an SDN index (kind 0). */
int get_mtlan_by_idx(int kind, int idx, mtlan_entry *array, int *count);
/* Non-zero when the multi-LAN of that APG index, APM index or VLAN id is
 * enabled. */
int get_mtlan_enable_by_idx(int apg_idx);
int get_mtlan_enable_by_apm_idx(int apm_idx);
int get_mtlan_enable_by_vid(int vid);
/* Non-zero when a multi-LAN has that VLAN id. */
int find_mtvlan(int vid);
/* The platform's maximum number of multi-LANs. */
int get_mtlan_maxinum(void);
/* The node's available SDN indexes, space-separated, into buf; buf, or
 * NULL when the platform has none (flags: unused, 0). */
char *get_availabel_sdn_index(char *buf, int len, int flags);
/* This node's interface prefixes of an SDN index, space-separated; buf, or
 * NULL. band: a band mask, -1 for all. */
char *get_ap_wifi_ifnames_by_sdn(int sdn_idx, int band, char *buf, int len);
/* The MLO link MACs of a MAC as "<mac" items; buf, or NULL for none. */
char *query_mlo_all_mac(const char *mac, char *buf, int len);

/* ---- Rule-list parsers ----
 * Records begin with '<', fields are separated by '>'. Each fills at most
 * max zeroed records and returns the count, or -1 for a NULL argument.
 *   VLAN trunk: "<port>vid,vid,...": port (at most 35 characters) and its
 *               VLAN ids.
 *   LAN list:   "<vid>ifname,ifname,..."
 *   Wi-Fi list: "<vid>ifname,ifname,...>sdn_idx"; the form with a final '>'
 *               ("<vid>names>sdn_idx>") is read the same way.
 * A record whose numbers do not read, or whose texts do not fit, is passed
 * over. *count, when given, receives the same count. */
int get_vlan_trunk_rule_list_from_buffer(const char *text, vlan_trunk_record *records, int max,
					 int *count);
int get_ap_lanif_rl_from_buffer(const char *text, ap_lanif_record *records, int max, int *count);
int get_ap_wifi_rl_from_buffer(const char *text, ap_wifi_record *records, int max, int *count);

/* ---- Capabilities of this node ---- */

/* The node's Wi-Fi bands (at most max) with their virtual interfaces; the
 * array, or NULL when there are none. */
wifi_band_cap_record *get_wifi_band_cap(wifi_band_cap_record *array, int max, int *count);
/* The node's Ethernet ports of a kind (1 WAN, 2 LAN), at most max; the
 * array, or NULL. */
eth_port_cap_record *get_eth_port_cap(int kind, eth_port_cap_record *array, int max, int *count);
/* The MLO band value of this node, 0 for none. cap: the capability object
 * being built, or NULL; the stand-in does not read it. */
int gen_mlo_band(void *cap);
/* The router's physical ports: count and, per port, its capability flags
 * (PHY_PORT_CAP_POE: the port feeds power), its small signed port index
 * and its interface name. */
#define PHY_PORT_MAX 16
#define PHY_PORT_CAP_POE 0x800
typedef struct phy_port_entry {
	uint32_t cap;
	int8_t index;
	char ifname[15];
} phy_port_entry;
typedef struct phy_port_mapping {
	int32_t count;
	phy_port_entry port[PHY_PORT_MAX];
} phy_port_mapping;
/* Fills the table; 0, or -1 (count 0) when the board's table cannot be
 * read. */
int get_phy_port_mapping(phy_port_mapping *table);
/* Non-zero when the board has a band set aside for a dedicated Wi-Fi
 * backhaul. */
int dwb_band_exist(void);
/* This node's MAC ("XX:XX:XX:XX:XX:XX", the LAN MAC), NULL when unknown;
 * a per-thread buffer. */
const char *get_own_mac(void);
/* This router's Wi-Fi unit for a band bit (1 2.4 GHz, 2 the first 5 GHz,
 * 4 the second 5 GHz or else the first, 8 the first 6 GHz, 16 the second
 * 6 GHz), -1 when it has none. */
int get_unit_by_band(int band);
/* "wl<unit>_<name>" (subunit above 0: "wl<unit>.<subunit>_<name>") in a
 * per-thread buffer. */
const char *wl_nvname(const char *name, int unit, int subunit);

/* ---- Guest networks ----
 * The guest VLAN rule text: entries "<enabled>vid>prio>wl2g>wlother". */

/* The guest band (0 2.4 GHz, 1 5 GHz, 2 the first 6 GHz, 3 the second) of a
 * Wi-Fi unit, -1 for none. */
int wgn_get_band_by_unit(int unit);
/* The guest-interface count code (1, 2 or 4) of a guest band. */
int wgn_guest_ifcount(int guest_band);
/* Parses a guest VLAN rule text into at most max zeroed entries; the
 * entries, or NULL when none was read. flags: unused. */
wgn_vlan_entry *wgn_vlan_list_get_from_content(const char *text, wgn_vlan_entry *entries, int max,
					       int *count, int flags);
/* Writes entries back in the same form; out, or NULL when it does not fit. */
char *wgn_vlan_list_set_to_buffer(const wgn_vlan_entry *entries, int count, char *out, int len);
/* The Wi-Fi unit and subunit that the radio part at position (0 the
 * 2.4 GHz part, 1..3 the further radios) of an entry stands for; 0, or -1
 * when the entry has no member there or the router no such radio. */
int wgn_get_wl_unit(int *unit, int *subunit, const wgn_vlan_entry *entry, int position);

#ifdef __cplusplus
}
#endif

/* The layout, checked on every target. */
#ifdef __cplusplus
#define SDN_ASSERT(c, m) static_assert(c, m)
#else
#define SDN_ASSERT(c, m) _Static_assert(c, m)
#endif
SDN_ASSERT(sizeof(sdn_band_entry) == 140, "band entry");
SDN_ASSERT(offsetof(sdn_band_entry, auth_mode) == 2, "auth mode");
SDN_ASSERT(offsetof(sdn_band_entry, crypto) == 35, "crypto");
SDN_ASSERT(offsetof(sdn_band_entry, wpa_psk) == 68, "passphrase");
SDN_ASSERT(offsetof(sdn_band_entry, radius_idx) == 136, "radius index");
SDN_ASSERT(sizeof(dut_row) == 94, "dut row");
SDN_ASSERT(sizeof(phy_port_entry) == 20, "phy port");
SDN_ASSERT(offsetof(dut_row, band) == 26, "dut band");
SDN_ASSERT(offsetof(dut_row, lanport) == 28, "dut lanport");
SDN_ASSERT(sizeof(sdn_profile_record) == 9360, "profile");
SDN_ASSERT(offsetof(sdn_profile_record, enabled) == 4, "enabled");
SDN_ASSERT(offsetof(sdn_profile_record, ssid) == 8, "ssid");
SDN_ASSERT(offsetof(sdn_profile_record, closed) == 76, "closed");
SDN_ASSERT(offsetof(sdn_profile_record, band_count) == 80, "band count");
SDN_ASSERT(offsetof(sdn_profile_record, bands) == 84, "bands");
SDN_ASSERT(offsetof(sdn_profile_record, bw_enabled) == 1204, "bw enabled");
SDN_ASSERT(offsetof(sdn_profile_record, bw_ul) == 1208, "bw ul");
SDN_ASSERT(offsetof(sdn_profile_record, bw_dl) == 1212, "bw dl");
SDN_ASSERT(offsetof(sdn_profile_record, timesched) == 1216, "timesched");
SDN_ASSERT(offsetof(sdn_profile_record, sched_count) == 1220, "sched count");
SDN_ASSERT(offsetof(sdn_profile_record, sched) == 1224, "sched");
SDN_ASSERT(offsetof(sdn_profile_record, expiretime) == 2824, "expiretime");
SDN_ASSERT(offsetof(sdn_profile_record, ap_isolate) == 3084, "ap isolate");
SDN_ASSERT(offsetof(sdn_profile_record, macmode) == 3088, "macmode");
SDN_ASSERT(offsetof(sdn_profile_record, maclist_count) == 3124, "maclist count");
SDN_ASSERT(offsetof(sdn_profile_record, maclist) == 3128, "maclist");
SDN_ASSERT(offsetof(sdn_profile_record, iot_max_cmpt) == 6328, "iot");
SDN_ASSERT(offsetof(sdn_profile_record, dut_count) == 6332, "dut count");
SDN_ASSERT(offsetof(sdn_profile_record, duts) == 6336, "duts");
SDN_ASSERT(offsetof(sdn_profile_record, all_nodes) == 9344, "all nodes");
SDN_ASSERT(offsetof(sdn_profile_record, mlo) == 9348, "mlo");
SDN_ASSERT(offsetof(sdn_profile_record, be11) == 9352, "11be");
SDN_ASSERT(offsetof(sdn_profile_record, skip) == 9356, "skip");
SDN_ASSERT(sizeof(radius_server_block) == 200, "radius block");
SDN_ASSERT(offsetof(radius_server_block, port) == 64, "radius port");
SDN_ASSERT(offsetof(radius_server_block, key) == 68, "radius key");
SDN_ASSERT(sizeof(radius_server_record) == 804, "radius record");
SDN_ASSERT(offsetof(radius_server_record, servers) == 4, "radius servers");
SDN_ASSERT(sizeof(mtlan_entry) == 832, "mtlan");
SDN_ASSERT(offsetof(mtlan_entry, vid) == 4, "mtlan vid");
SDN_ASSERT(offsetof(mtlan_entry, type) == 12, "mtlan type");
SDN_ASSERT(offsetof(mtlan_entry, subnet_idx) == 84, "mtlan subnet");
SDN_ASSERT(sizeof(dut_list_entry) == 56, "dut list entry");
SDN_ASSERT(offsetof(dut_list_entry, band) == 20, "dut list band");
SDN_ASSERT(offsetof(dut_list_entry, lanport) == 24, "dut list lanport");
SDN_ASSERT(sizeof(vlan_trunk_record) == 2088, "trunk record");
SDN_ASSERT(offsetof(vlan_trunk_record, vid_count) == 36, "trunk count");
SDN_ASSERT(offsetof(vlan_trunk_record, vids) == 40, "trunk vids");
SDN_ASSERT(sizeof(ap_lanif_record) == 1160, "lanif record");
SDN_ASSERT(offsetof(ap_lanif_record, ifnames) == 4, "lanif names");
SDN_ASSERT(sizeof(ap_wifi_record) == 1164, "wifi record");
SDN_ASSERT(offsetof(ap_wifi_record, ifnames) == 4, "wifi names");
SDN_ASSERT(offsetof(ap_wifi_record, sdn_idx) == 1160, "wifi sdn index");
SDN_ASSERT(sizeof(vif_cap_record) == 68, "vif record");
SDN_ASSERT(offsetof(vif_cap_record, prefix) == 35, "vif prefix");
SDN_ASSERT(sizeof(wifi_band_cap_record) == 2184, "band cap record");
SDN_ASSERT(offsetof(wifi_band_cap_record, count) == 4, "band cap count");
SDN_ASSERT(offsetof(wifi_band_cap_record, vifs) == 8, "band cap vifs");
SDN_ASSERT(sizeof(eth_port_cap_record) == 100, "port record");
SDN_ASSERT(offsetof(eth_port_cap_record, ifname) == 4, "port ifname");
SDN_ASSERT(offsetof(eth_port_cap_record, phy_port_id) == 16, "port phy");
SDN_ASSERT(offsetof(eth_port_cap_record, ext_port_id) == 20, "port ext");
SDN_ASSERT(offsetof(eth_port_cap_record, label_name) == 24, "port label");
SDN_ASSERT(offsetof(eth_port_cap_record, max_rate) == 60, "port rate");
SDN_ASSERT(sizeof(wgn_vlan_entry) == 140, "guest vlan entry");
SDN_ASSERT(offsetof(wgn_vlan_entry, vid) == 4, "guest vid");
SDN_ASSERT(offsetof(wgn_vlan_entry, wl2g) == 27, "guest 2.4 GHz part");
SDN_ASSERT(offsetof(wgn_vlan_entry, wlother) == 60, "guest other parts");
#undef SDN_ASSERT

#endif
