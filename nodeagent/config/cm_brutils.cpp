/*
 * Answers questions about the node's interfaces from NVRAM settings and /sys bridge data: bridge
 * port numbers for a bridge, the interface behind a port, wired clients, the uplink's link rate,
 * SDN indexes of interfaces, and fronthaul names and SSIDs. Text results go into thread_local
 * buffers that are cleared at the start of each call. Wired-client discovery chains these
 * routines: get_portno_by_bridge_name lists the bridge's ports, the forwarding records are
 * filtered by those ports, and get_ifname_by_portno and get_sdn_idx_by_lan_ifname name each
 * record's interface and SDN index. find_wired_client_list runs this over br0 and each bridge in
 * apg_ifnames.
 */
#include "cm_brutils.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

std::string setting(const std::string &key)
{
	return nvram_get_or_empty(key.c_str());
}

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

// The bridge port number of an interface from /sys, -1 when unreadable.
int port_no(const std::string &ifname)
{
	// Names holding '/' and the names "." and ".." are refused, so the path stays one entry below
	// /sys/class/net.
	if (ifname.empty() || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..")
		return -1;
	char buf[9] = {0};
	if (f_read_string(("/sys/class/net/" + ifname + "/brport/port_no").c_str(), buf, sizeof(buf)) <= 0)
		return -1;
	char *end = nullptr;
	// Base 0 also accepts hex text such as "0x3". Values outside 0..65535, or text with no digits,
	// give -1.
	const long v = std::strtol(buf, &end, 0);
	return end != buf && v >= 0 && v <= 0xffff ? static_cast<int>(v) : -1;
}

// The wired list: `wired_ifnames`, with the Ethernet members of the LAN
// bridge that are not the uplink added on a mesh node (within 63 bytes).
std::string wired_list()
{
	std::string w = setting("wired_ifnames");
	const std::string wired = w;
	const std::string lanBridge = setting("lan_ifname");
	const std::string uplink = setting("trel_ifname");
	const bool mesh = nvram_value_equals("re_mode", "1");
	for (const auto &e : split_words(setting("eth_ifnames"))) {
		// An Ethernet interface is added only on a mesh node (re_mode 1) when it is bridged to the
		// LAN bridge and an uplink is set. It is left out when it is already in wired_ifnames or
		// its name contains the uplink's name; both tests match substrings.
		if (!mesh || !is_bridged(lanBridge.c_str(), e.c_str()) || contains(wired, e) || uplink.empty() ||
		    contains(e, uplink))
			continue;
		// Each name is dropped when it would push the list past 63 bytes, but shorter names later
		// in the list may still fit. For example, a 60-byte list plus a blank plus "eth3" needs 65
		// bytes, so eth3 is skipped.
		const size_t need = w.size() + (w.empty() ? 0 : 1) + e.size();
		if (need > 63)
			continue;
		if (!w.empty())
			w += ' ';
		w += e;
	}
	return w;
}

// Appends a number to a per-thread result text of size bytes when it fits
// whole, separated by one blank.
void append_number(char *buf, size_t size, int n)
{
	char num[16];
	// The leading blank is added only when the buffer already holds text. A number that does not
	// fit is logged and dropped, and the text already in the buffer is kept.
	std::snprintf(num, sizeof(num), "%s%d", buf[0] ? " " : "", n);
	const size_t have = std::strlen(buf);
	if (have + std::strlen(num) < size)
		std::memcpy(buf + have, num, std::strlen(num) + 1);
	else
		CM_LOG("port %d does not fit in the port list\n", n);
}

// A "<a>b>c" rule list: the entries, each split at '>'.
std::vector<std::vector<std::string>> rule_entries(const std::string &text)
{
	std::vector<std::vector<std::string>> out;
	for (const auto &e : split_on(text, '<'))
		if (!e.empty())
			out.push_back(split_on(e, '>'));
	return out;
}

// The SDN index of the multi-LAN entry of a VLAN id, -1 when none.
int sdn_idx_by_vid(int vid)
{
	// Room for CM_MAX entries of CM_MTLAN_ENTRY_LEN bytes each. The index is an int32 read at
	// MTLAN_SDN_IDX_OFFSET of the first entry only.
	std::vector<unsigned char> table(static_cast<size_t>(CM_MTLAN_ENTRY_LEN) * CM_MTLAN_MAX, 0);
	int count = 0;
	if (!get_mtlan_by_vid(vid, table.data(), &count) || count <= 0)
		return -1;
	int32_t idx = 0;
	std::memcpy(&idx, table.data() + MTLAN_SDN_IDX_OFFSET, sizeof(idx));
	return idx;
}

} // namespace

// With at most two bands and a subunit given, the key is wl<unit>.<subunit>_ifname. Otherwise it
// is wl<unit>_ifname, or wl<unit>.1_ifname on a mesh RE. Returns null for a negative unit or when
// the interface has no MAC; otherwise returns the MAC text copied into the thread's buffer, after
// freeing the helper's copy.
const char *get_dwb_bssid(int bandCount, int unit, int subunit)
{
	thread_local char buf[21];
	buf[0] = 0;
	if (unit < 0) {
		CM_LOG("unit is invalid\n");
		return nullptr;
	}
	std::string prefix;
	if (bandCount <= 2 && subunit != -1)
		prefix = "wl" + std::to_string(unit) + "." + std::to_string(subunit) + "_";
	else
		prefix = "wl" + std::to_string(unit) + (is_mesh_re_mode() == 1 ? ".1_" : "_");
	char *mac = get_hwaddr_by_ifname(setting(prefix + "ifname").c_str());
	if (!mac)
		return nullptr;
	std::snprintf(buf, sizeof(buf), "%s", mac);
	std::free(mac);
	return buf;
}

namespace {

// The fronthaul AP setting of a unit ("ifname" or "ssid") into buf; refused
// (empty, logged) when longer than max.
const char *fh_ap_setting(int unit, const char *name, char *buf, size_t size)
{
	// When get_fh_if_prefix succeeds, the key is the unit's trimmed fronthaul prefix plus
	// "_<name>", and a unit without a prefix gives "". Otherwise the key is wl<unit>_<name>, or
	// wl<unit>.1_<name> when re_mode is nonzero.
	buf[0] = 0;
	std::string key;
	char all[64] = {0};
	if (get_fh_if_prefix(all, 63)) {
		char prefix[9] = {0};
		if (!get_fh_if_prefix_by_unit(unit, prefix, sizeof(prefix)))
			return buf;
		key = std::string(trim_space(prefix)) + "_" + name;
	} else {
		key = "wl" + std::to_string(unit) + (nvram_get_int("re_mode") != 0 ? ".1_" : "_") + name;
	}
	const std::string v = setting(key);
	// size includes the terminating NUL, so an ifname of up to 15 characters and an SSID of up to
	// 32 are taken.
	if (v.size() >= size) {
		CM_LOG("%s of %zu bytes is longer than %zu, not taken\n", key.c_str(), v.size(), size - 1);
		return buf;
	}
	std::memcpy(buf, v.c_str(), v.size() + 1);
	return buf;
}

} // namespace

const char *get_fh_ap_ifname_by_unit(int unit)
{
	thread_local char buf[16];
	return fh_ap_setting(unit, "ifname", buf, sizeof(buf));
}

extern "C" const char *get_fh_ap_ssid_by_unit(int unit)
{
	thread_local char buf[33];
	return fh_ap_setting(unit, "ssid", buf, sizeof(buf));
}

// The locally administered bit of the first octet is always set. When wl<unit>_psr_mrpt is
// nonzero, the 24 bits of octets 1 to 3 are also rotated right by one. For example, 00:00:01
// becomes 80:00:00.
void wl_psr_mrpt_hwaddr(int unit, unsigned char *mac)
{
	if (!mac)
		return;
	mac[0] |= 0x02;
	if (nvram_get_int(("wl" + std::to_string(unit) + "_psr_mrpt").c_str()) == 0)
		return;
	uint32_t v = static_cast<uint32_t>(mac[1]) << 16 | static_cast<uint32_t>(mac[2]) << 8 | mac[3];
	v = (v >> 1) | ((v & 1) << 23);
	mac[1] = static_cast<unsigned char>(v >> 16);
	mac[2] = static_cast<unsigned char>(v >> 8);
	mac[3] = static_cast<unsigned char>(v);
}

int wl_macfilter_is_allow_mode()
{
	// Unit numbers are word positions in wl_ifnames. The result is 1 at the first unit that
	// skip_wl_unit keeps and whose macmode is "allow".
	const std::vector<std::string> units = split_words(setting("wl_ifnames"));
	const bool mesh = nvram_get_int("re_mode") == 1;
	for (size_t u = 0; u < units.size(); ++u) {
		if (skip_wl_unit(static_cast<int>(u)))
			continue;
		const std::string prefix = "wl" + std::to_string(u) + (mesh ? ".1_" : "_");
		if (setting(prefix + "macmode") == "allow")
			return 1;
	}
	return 0;
}

extern "C" int get_type_by_ifname(const char *ifname)
{
	if (!ifname || !*ifname)
		return 0;
	// The type is the word at the same position in trel_ethif_type. Names match without regard to
	// case, and a name with no type word gives 0.
	const std::vector<std::string> eths = split_words(setting("eth_ifnames"));
	const std::vector<std::string> types = split_words(setting("trel_ethif_type"));
	for (size_t i = 0; i < eths.size(); ++i)
		if (strcasecmp(eths[i].c_str(), ifname) == 0)
			return i < types.size() ? std::atoi(types[i].c_str()) : 0;
	return 0;
}

const char *get_portno_by_bridge_name(const char *bridge)
{
	thread_local char buf[32];
	buf[0] = 0;
	if (!bridge)
		return buf;
	const std::string eth = setting("eth_ifnames");
	// The wired path runs when wired_ifnames exists or eth_ifnames is non-empty. It also stores
	// the computed list in w2_ifnames. On the master in sw_mode 3, every eth_ifnames member is
	// added as well, within a 64-byte list.
	if (nvram_get("wired_ifnames") || !eth.empty()) {
		std::string w = wired_list();
		nvram_set("w2_ifnames", w.c_str());
		if (nvram_value_equals("cfg_master", "1") && nvram_get_int("sw_mode") == 3) {
			char list[64];
			std::snprintf(list, sizeof(list), "%s", w.c_str());
			for (const auto &e : split_words(eth))
				if (!find_in_list(list, e.c_str()))
					add_to_list(e.c_str(), list, 64);
			w = list;
		}
		// Only words that are members of the bridge count. Their port numbers are appended as
		// blank-separated decimal text, for example "1 3 4".
		for (const auto &word : split_words(w)) {
			if (!ifexists_br(bridge, word.c_str()))
				continue;
			const int p = port_no(word);
			if (p >= 0)
				append_number(buf, sizeof(buf), p);
		}
	} else {
		// Without wired settings, only the first lan_ifnames word is considered; when it is
		// missing, is not bridged or has no port number, the result is "".
		const std::vector<std::string> lan = split_words(setting("lan_ifnames"));
		const int p = lan.empty() || !ifexists_br(bridge, lan[0].c_str()) ? -1 : port_no(lan[0]);
		if (p < 0)
			return buf;
		append_number(buf, sizeof(buf), p);
	}
	const std::string b(bridge);
	// The bridge group's fronthaul Ethernet ports are appended unless a word also appears in the
	// backhaul list, which is a substring test. These words are not checked for bridge membership.
	if (nvram_get(("apg_" + b + "_fh_ethifnames").c_str())) {
		const std::string bh = setting("apg_" + b + "_bh_ethifnames");
		for (const auto &word : split_words(setting("apg_" + b + "_fh_ethifnames"))) {
			if (!contains(bh, word)) {
				const int p = port_no(word);
				if (p >= 0)
					append_number(buf, sizeof(buf), p);
			} else if (!setting("cfg_brd").empty()) {
				CM_LOG("%s is backhaul interface, pass\n", word.c_str());
			}
		}
	}
	return buf;
}

// Searches the same sources as get_portno_by_bridge_name, without the master's extra interfaces
// and without writing w2_ifnames. The first interface with the port wins, and "" means none was
// found.
const char *get_ifname_by_portno(const char *bridge, int port)
{
	thread_local char buf[32];
	buf[0] = 0;
	if (!bridge)
		return buf;
	// The lambda needs no capture because buf has thread storage duration.
	auto take = [](const std::string &name) {
		std::snprintf(buf, sizeof(buf), "%s", name.c_str());
		return buf;
	};
	if (nvram_get("wired_ifnames") || !setting("eth_ifnames").empty()) {
		for (const auto &word : split_words(wired_list()))
			if (ifexists_br(bridge, word.c_str()) && port_no(word) == port)
				return take(word);
	} else {
		const std::vector<std::string> lan = split_words(setting("lan_ifnames"));
		if (lan.empty() || !ifexists_br(bridge, lan[0].c_str()))
			return buf;
		const int p = port_no(lan[0]);
		if (p < 0)
			return buf;
		if (p == port)
			return take(lan[0]);
	}
	const std::string fh = "apg_" + std::string(bridge) + "_fh_ethifnames";
	if (nvram_get(fh.c_str()))
		for (const auto &word : split_words(setting(fh)))
			if (port_no(word) == port)
				return take(word);
	return buf;
}

int is_re_from_wired(const char *mac)
{
	if (!mac || !*mac) {
		CM_LOG("mac is NULL\n");
		return 0;
	}
	// The mesh-node list comes from get_cfg_relist(0) and is freed on return. Only the first 16
	// characters of the MAC are searched for, so the final hex digit is not compared.
	std::unique_ptr<char, decltype(&std::free)> list(get_cfg_relist(0), &std::free);
	if (!list)
		return 0;
	const std::string head = std::string(mac).substr(0, 16);
	return std::strstr(list.get(), head.c_str()) ? 1 : 0;
}

void get_wired_client_info_by_bridge_name(const char *bridge, json_object *array, json_object *info)
{
	if (!bridge || std::strchr(bridge, '/'))
		return;
	// Ageing limits are in seconds; they default to 20 for clients and 300 for mesh nodes when
	// unset.
	const int ageLimit = nvram_get("cfg_ageing") ? nvram_get_int("cfg_ageing") : 20;
	const int reAgeLimit = nvram_get("cfg_re_ageing") ? nvram_get_int("cfg_re_ageing") : 300;
	const std::vector<std::string> ports = split_words(get_portno_by_bridge_name(bridge));
	if (ports.empty())
		return;
	const int fd = ::open(("/sys/class/net/" + std::string(bridge) + "/brforward").c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	// brforward is read as 16-byte records, up to CM_MAX_BRFORWARD of them, and a trailing partial
	// record is dropped by the division below. As this code reads a record, bytes 0-5 are the MAC,
	// byte 6 is the port's low byte, byte 7 is the local flag, and bytes 8-11 are a host-order
	// timer in hundredths of a second, so 2550 gives an age of 25.
	std::vector<unsigned char> recs(16 * CM_MAX_BRFORWARD);
	size_t got = 0;
	while (got < recs.size()) {
		const ssize_t n = ::read(fd, recs.data() + got, recs.size() - got);
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	::close(fd);
	const size_t count = got / 16;
	const std::string capMac = setting("trel_cap_mac");
	const bool brd = !setting("cfg_brd").empty();
	const bool showBr = !setting("show_br_mac").empty();
	const bool showRe = !setting("show_re_mac").empty();
	for (const auto &pt : ports) {
		const int p = std::atoi(pt.c_str());
		for (size_t r = 0; r < count; ++r) {
			const unsigned char *rec = recs.data() + 16 * r;
			// Only the low byte of the port number is compared.
			if (rec[6] != (p & 0xff))
				continue;
			const std::string ifname = std::string(get_ifname_by_portno(bridge, p)).substr(0, 15);
			const int sdn = get_sdn_idx_by_lan_ifname(ifname.c_str());
			char mac[18];
			std::snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", rec[0], rec[1], rec[2], rec[3],
				      rec[4], rec[5]);
			uint32_t timer = 0;
			std::memcpy(&timer, rec + 8, sizeof(timer));
			const uint32_t age = timer / 100;
			if (showBr)
				CM_LOG("%s: %s on port %d (%s), age %u, local %d\n", bridge, mac, p, ifname.c_str(), age,
				       rec[7]);
			// Records with the local flag set are logged but never reported.
			if (rec[7])
				continue;
			const int re = is_re_from_wired(mac);
			if (showRe && re == 1)
				CM_LOG("%s: %s is a mesh node, age %u, limit %d\n", bridge, mac, age, reAgeLimit);
			// Mesh nodes are kept while their age is within reAgeLimit, and other hosts while
			// within ageLimit. With the defaults, an age of 25 drops a client but keeps a mesh
			// node.
			if (!((re == 1 && age <= static_cast<uint32_t>(reAgeLimit)) ||
			      (re == 0 && age <= static_cast<uint32_t>(ageLimit))))
				continue;
			// On an interface with an SDN index above 0, the MACs of mesh nodes and of the master
			// are left out.
			if (sdn > 0 && (re == 1 || capMac == mac)) {
				if (brd)
					CM_LOG("%s is CAP/RE and sdn idx is %d, pass\n", mac, sdn);
				continue;
			}
			if (array)
				json_object_array_add(array, json_object_new_string(mac));
			// SDN index 0 is still recorded as sdn_idx 0; only -1 means no info entry is made.
			if (sdn >= 0 && info) {
				json_object *o = json_object_new_object();
				if (o) {
					json_object_object_add(o, "sdn_idx", json_object_new_int(sdn));
					json_object_object_add(info, mac, o);
				}
			}
		}
	}
}

void find_wired_client_list(json_object *report)
{
	if (!report)
		return;
	std::vector<std::string> bridges{"br0"};
	for (const auto &b : split_words(setting("apg_ifnames")))
		bridges.push_back(b);
	JsonPtr macs(json_object_new_array());
	if (!macs) {
		CM_LOG("wiredMacObj is NULL\n");
		return;
	}
	JsonPtr info(json_object_new_object());
	if (!info) {
		CM_LOG("wiredInfoObj is NULL\n");
		return;
	}
	for (const auto &b : bridges)
		get_wired_client_info_by_bridge_name(b.c_str(), macs.get(), info.get());
	// Ownership passes to report only here, after both objects exist and every bridge has been
	// read.
	json_object_object_add(report, "wired_mac", macs.release());
	json_object_object_add(report, "wired_info", info.release());
}

int get_wired_port_status(json_object *report)
{
	if (!report) {
		CM_LOG("wired_port_status is NULL\n");
		return 0;
	}
	const std::string uplink = setting("trel_ifname");
	const int type = get_type_by_ifname(uplink.c_str());
	// The report is made only when trel_path_stat is 1 and the uplink's Ethernet type is neither
	// 0x10000 nor 0x20000.
	if (nvram_get_int("trel_path_stat") != 1 || type == 0x10000 || type == 0x20000)
		return 0;
	const int rate = get_uplinkports_linkrate(uplink.c_str());
	const char *letter = "";
	// 10 and 100 Mb/s both give "M". An unlisted rate is logged and reported as an empty letter.
	switch (rate) {
	case 1000: letter = "G"; break;
	case 10:
	case 100: letter = "M"; break;
	case 10000: letter = "T"; break;
	case 5000: letter = "F"; break;
	case 2500: letter = "Q"; break;
	case 0: letter = "X"; break;
	default: CM_LOG("link rate mismatch\n"); break;
	}
	JsonPtr ports(json_object_new_object()), port(json_object_new_object());
	if (!ports || !port) {
		CM_LOG("wan_port_obj is NULL\n");
		return 0;
	}
	json_object_object_add(port.get(), "link_rate", json_object_new_string(letter));
	char key[16];
	// There is always exactly one entry, "WAN 0", to match the count of 1.
	std::snprintf(key, sizeof(key), "WAN %d", 0);
	json_object_object_add(ports.get(), key, port.release());
	json_object_object_add(report, "wan_port_count", json_object_new_int(1));
	json_object_object_add(report, "wan_port", ports.release());
	return 1;
}

int get_sdn_idx_by_wl_ifname(const char *ifname)
{
	if (!ifname || !*ifname)
		return -1;
	// Entries of two fields ("<vid>prefixes") or three ("<vid>names>sdn
	// index"); a word is a prefix whose "<w>_ifname" is the interface, or
	// the interface's name.
	for (const auto &e : rule_entries(setting("ap_wifi_rl"))) {
		// Entries of two or three fields qualify. The first field is the VLAN id, which is looked
		// up in the multi-LAN table for the index.
		if (e.size() != 2 && e.size() != 3)
			continue;
		for (const auto &w : split_on(e[1], ',')) {
			if (w.empty() || w.size() > 63)
				continue;
			const std::string named = setting(w + "_ifname");
			if ((!named.empty() && named == ifname) || w == ifname)
				return sdn_idx_by_vid(std::atoi(e[0].c_str()));
		}
	}
	return -1;
}

int get_sdn_idx_by_lan_ifname(const char *ifname)
{
	if (!ifname || !*ifname)
		return -1;
	// Members of the main LAN bridge have no SDN index.
	if (ifexists_br(setting("lan_ifname").c_str(), ifname))
		return -1;
	for (const auto &e : rule_entries(setting("ap_lanif_rl"))) {
		if (e.size() != 2)
			continue;
		for (const auto &p : split_on(e[1], ',')) {
			char name[16] = {0};
			// Each listed port number is turned into a name by get_lan_iface_name, and the names
			// must match exactly.
			if (!p.empty() && get_lan_iface_name(std::atoi(p.c_str()), name, sizeof(name)) &&
			    std::strcmp(name, ifname) == 0)
				return sdn_idx_by_vid(std::atoi(e[0].c_str()));
		}
	}
	int vid = -1;
	bool found = false;
	// apg_br_info holds "<vid>bridge" entries. When several bridges list the interface, the loop
	// keeps going, so the last entry's VLAN id wins.
	for (const auto &e : rule_entries(setting("apg_br_info"))) {
		if (e.size() != 2)
			continue;
		const std::string key = "apg_" + e[1] + "_fh_ethifnames";
		if (!nvram_get(key.c_str()))
			continue;
		for (const auto &w : split_words(setting(key)))
			if (w == ifname) {
				vid = std::atoi(e[0].c_str());
				found = true;
			}
	}
	return found ? sdn_idx_by_vid(vid) : -1;
}
