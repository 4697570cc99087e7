/*
 * Builds the capability JSON object that a node reports, keyed by decimal capability ids as text.
 * cm_generateCapability first copies the table entries whose role shares a bit with the caller's
 * role, stopping at an entry with id 0. It then calls the cm_add* routines, calling four of them
 * only when the role has CM_ROLE_NODE. Each routine reads NVRAM or platform helpers and adds one
 * key, or none when its value is zero, unavailable or refused. Every routine logs and returns when
 * given no object.
 */
#include "cm_capability.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cm_agent.h"
#include "cm_log.h"
#include "cm_sdn.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "sdn_rule.h"
#include "shared.h"

// Ended by an all-zero entry; the scan stops at the first entry whose id is 0.
const capability_entry static_capability_table[] = {
	{3, 3, 3}, {2, 1, 3}, {5, 1, 2}, {16, 1, 3}, {17, 1, 3}, {19, 1, 3}, {20, 1, 3}, {25, 7, 3},
	{0, 0, 0},
};

namespace {

// The setting's first max characters ("" when unset).
std::string setting_prefix(const char *key, size_t max)
{
	const char *v = nvram_get(key);
	if (!v)
		return std::string();
	// strnlen keeps the read within max characters even when the value is longer.
	return std::string(v, strnlen(v, max));
}

bool contains(const std::string &text, const char *word)
{
	return text.find(word) != std::string::npos;
}

bool starts_with(const std::string &text, const char *prefix)
{
	return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Words of a text, each cut to maxWord characters, at most maxWords.
std::vector<std::string> words_of(const std::string &text, size_t maxWords, size_t maxWord)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string w;
	while (out.size() < maxWords && in >> w)
		out.push_back(w.substr(0, maxWord));
	return out;
}

// Returns the key name wl<unit>_<name>, not its value. A name too long for the 48-byte key is cut
// by snprintf.
std::string unit_setting(int unit, const char *name)
{
	char key[48];
	std::snprintf(key, sizeof(key), "wl%d_%s", unit, name);
	return key;
}

void add_int64(json_object *obj, int id, int64_t v)
{
	char key[16];
	std::snprintf(key, sizeof(key), "%d", id);
	json_object_object_add(obj, key, json_object_new_int64(v));
}

void add_int(json_object *obj, int id, int32_t v)
{
	char key[16];
	std::snprintf(key, sizeof(key), "%d", id);
	json_object_object_add(obj, key, json_object_new_int(v));
}

bool check_obj_of(json_object *obj, const char *func, int line)
{
	if (obj)
		return true;
	cm_log(func, line, "capablityObj is NULL\n");
	return false;
}
// The macro passes the calling routine's name and line, so the log names the adder that was given
// no object.
#define check_obj(obj) check_obj_of((obj), __func__, __LINE__)

// The per-band mask of the transmit-power and RSSI capabilities.
int64_t band_unit_mask()
{
	int64_t mask = 0;
	int n5 = 0, n6 = 0;
	const int bands = num_wl_bands.load();
	for (int u = 0; u < bands; ++u) {
		switch (nvram_get_int(unit_setting(u, "nband").c_str())) {
		case 2: mask |= 0x1; break;
		case 1: mask |= n5++ == 0 ? 0x2 : 0x4; break;
		case 4: mask |= n6++ == 0 ? 0x8 : 0x10; break;
		default: break;
		}
	}
	return mask;
}

// The rate code of an Ethernet uplink type.
int eth_type_code(long type)
{
	// Unlisted types give code 4; for example, type 16 gives 6.
	switch (type) {
	case 8: return 5;
	case 16: return 6;
	case 32: return 7;
	case 64: return 8;
	case 0x10000: return 10000;
	case 0x20000: return 20000;
	default: return 4;
	}
}

using PortBuilder = json_object *(*)(json_object *);
// build fills the new object. When it returns null, the object is released with json_object_put
// and no key is added.
void add_port_cap(json_object *obj, int id, PortBuilder build, const char *nullMsg, const char *func)
{
	if (!check_obj_of(obj, func, __LINE__))
		return;
	json_object *sub = json_object_new_object();
	if (!sub) {
		cm_log(func, __LINE__, "%s", nullMsg);
		return;
	}
	if (!build(sub)) {
		json_object_put(sub);
		return;
	}
	char key[16];
	std::snprintf(key, sizeof(key), "%d", id);
	json_object_object_add(obj, key, sub);
}

} // namespace

int64_t cm_rcSupportMask()
{
	const std::string rc = setting_prefix("rc_support", 1023);
	const std::string territory = nvram_get_or_empty("territory_code");
	const bool ch = starts_with(territory, "CH");
	const bool sg = starts_with(territory, "SG");
	const bool sgMode = nvram_get_int("SG_mode") == 1;
	// These bits are always set; the rest depend on rc_support (cut to 1023 characters), the
	// territory code and SG_mode.
	int64_t m = 0x8 | 0x10 | 0x20 | 0x40 | 0x200 | 0x400 | 0x8000 | 0x10000 | 0x100000 | 0x200000 |
		    0x800000 | 0x1000000 | 0x2000000;
	if (contains(rc, "usbX"))
		m |= 0x1;
	if (contains(rc, "wpa3"))
		m |= 0x4;
	// 0x80 is set only outside the CH and SG territories and with SG_mode off, while 0x1000 is
	// forced in those same cases.
	if (contains(rc, "revertfw") && !ch && !sg && !sgMode)
		m |= 0x80;
	if (nvram_contains_word("rc_support", "switchctrl"))
		m |= 0x100;
	if (contains(rc, "noFwManual") || nvram_get_int("noFwManual") == 1 || ch || sgMode)
		m |= 0x1000;
	// The leading blank means an "update" word at the very start of rc_support does not match.
	if (contains(rc, " update"))
		m |= 0x2000;
	if (contains(rc, "rbkfw"))
		m |= 0x4000;
	if (dwb_band_exist())
		m |= 0x80000;
	return m;
}

void cm_addLedCtrl(int role, json_object *obj)
{
	if (!check_obj(obj))
		return;
	if (!(role & CM_ROLE_NODE))
		return;
	const int cap = nvram_get_int("led_ctrl_cap");
	if (cap <= 0) {
		CM_LOG("don't need to add led ctrl capability\n");
		return;
	}
	add_int64(obj, 1, cap);
}

void cm_addRcSupport(json_object *obj)
{
	if (check_obj(obj))
		add_int64(obj, 4, cm_rcSupportMask());
}

void cm_addGuestNetworkNo(json_object *obj)
{
	if (!check_obj(obj))
		return;
	// Guest counts go under key 6, 7, 8 or 24 according to the band group 0 to 3. Units 3 and
	// above 4 are skipped, as are units with no nband setting and groups outside 0 to 3.
	static const int kKeys[4] = {6, 7, 8, 24};
	const auto units = words_of(setting_prefix("wl_ifnames", 127), 128, 63);
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		if (u == 3 || u > 4 || !nvram_get(unit_setting(u, "nband").c_str()))
			continue;
		const int g = wgn_get_band_by_unit(u);
		if (g < 0 || g > 3)
			continue;
		add_int64(obj, kKeys[g], wgn_guest_ifcount(g));
	}
}

void cm_addStaApAuthCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	const std::string rc = setting_prefix("rc_support", 1023);
	// At most three units are read, so the STA codes go under keys 9 to 11 and the AP codes under
	// keys 12 to 14. A 6 GHz unit takes fixed codes; otherwise wpa3 comes before wifi2017, which
	// comes before the default.
	const auto units = words_of(setting_prefix("wl_ifnames", 255), 3, 255);
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		int64_t sta, ap;
		if (nvram_get_int(unit_setting(u, "nband").c_str()) == 4) {
			sta = 0x10;
			ap = 0x2010;
		} else if (contains(rc, "wpa3")) {
			sta = 0x7b;
			ap = 0x157b;
		} else if (contains(rc, "wifi2017")) {
			sta = 0x2b;
			ap = 0x152b;
		} else {
			sta = 0x2f;
			ap = 0x15af;
		}
		add_int64(obj, 9 + u, sta);
		add_int64(obj, 12 + u, ap);
	}
}

void cm_addWansCap(json_object *obj)
{
	if (check_obj(obj))
		add_int64(obj, 15, contains(setting_prefix("wans_cap", 31), "wan") ? 1 : 0);
}

void cm_addUplinkType(json_object *obj)
{
	if (!check_obj(obj))
		return;
	json_object *uplink = json_object_new_object();
	json_object *ports = json_object_new_object();
	if (!uplink || !ports) {
		CM_LOG("uplinkObj or portObj is NULL\n");
		json_object_put(uplink);
		json_object_put(ports);
		return;
	}
	int count = 0;
	auto add_port = [&](int port, const std::string &rate) {
		char key[16];
		// Port keys are written in hex, so port 0x120 becomes the key "120".
		std::snprintf(key, sizeof(key), "%x", static_cast<unsigned>(port));
		json_object_object_add(ports, key, json_object_new_string(rate.c_str()));
		++count;
	};

	// Ethernet rate codes: type code and ordinal among the same type.
	const auto types = words_of(nvram_get_or_empty("trel_ethif_type"), 16, 31);
	std::vector<std::string> rates;
	// Each rate code joins the type's code with its ordinal among equal types. For example, types
	// "16 16 8" give "61", "62" and "51".
	for (size_t k = 0; k < types.size(); ++k) {
		const long t = std::strtol(types[k].c_str(), nullptr, 0);
		int ordinal = 1;
		for (size_t j = 0; j < k; ++j)
			if (std::strtol(types[j].c_str(), nullptr, 0) == t)
				++ordinal;
		char code[32];
		std::snprintf(code, sizeof(code), "%d%d", eth_type_code(t), ordinal);
		rates.push_back(code);
	}
	const auto names = words_of(nvram_get_or_empty("eth_ifnames"), 16, 31);

	// Wi-Fi uplinks: groups of four numbers (band, two more, enabled).
	const std::string pri = nvram_get_or_empty("sta_priority");
	const int words = cal_space(pri.c_str());
	const int groups = words / 4;
	// sta_priority is used only when it holds whole groups of four words; %n advances the parser
	// past each group. A 2.4 GHz group counts toward its ordinal even when 2.4 GHz uplinks are not
	// supported.
	if (words % 4 == 0 && groups > 0) {
		const char *p = pri.c_str();
		int i24 = 0, i5 = 0, i6 = 0;
		for (int g = 0; g < groups; ++g) {
			int band, b, c, enabled, used = 0;
			if (std::sscanf(p, " %d%d%d%d%n", &band, &b, &c, &enabled, &used) != 4)
				break;
			p += used;
			int port = 0;
			std::string rate;
			if (band == 2) {
				if (nvram_get_int("conn_pri_24G_supp") == 1) {
					port = gen_uplinkport_describe("NONE", "WIFI", "2.4G", i24);
					rate = "100";
				}
				++i24;
			} else if (band == 5 || band == 51 || band == 52) {
				port = gen_uplinkport_describe("NONE", "WIFI", "5G", i5);
				rate = i5 == 0 ? "200" : "300";
				++i5;
			} else if (band == 6) {
				port = gen_uplinkport_describe("NONE", "WIFI", "6G", i6);
				rate = "400";
				++i6;
			} else {
				port = gen_uplinkport_describe("NONE", "WIFI", "NONE", 0);
				rate = "3";
			}
			// A Wi-Fi uplink is listed only when it has a port id and its group's fourth number is
			// 1.
			if (port != 0 && enabled == 1)
				add_port(port, rate);
		}
	}
	json_object_object_add(uplink, "Ver", json_object_new_int(1));
	// Ethernet names are paired with rate codes by position, and a name without a code gets an
	// empty rate. Nothing is added when the first name or the first code is empty.
	if (!names.empty() && !names[0].empty() && !rates.empty() && !rates[0].empty()) {
		for (size_t k = 0; k < names.size(); ++k) {
			const int port = get_eth_uplink_port_id(names[k].c_str());
			if (port != 0)
				add_port(port, k < rates.size() ? rates[k] : std::string());
		}
	}
	json_object_object_add(uplink, "Count", json_object_new_int(count));
	json_object_object_add(uplink, "Ports", ports);
	json_object_object_add(obj, "21", uplink);
}

void cm_addWifiRadioCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	int64_t mask = 0;
	const int bands = num_wl_bands.load();
	for (int u = 0; u < bands; ++u) {
		// nband_type 0 sets 0x1, 1 or 2 sets 0x2, 3 sets 0x4, 4 or 5 sets 0x8, and 6 sets 0x10.
		switch (nvram_get_int(unit_setting(u, "nband_type").c_str())) {
		case 0: mask |= 0x1; break;
		case 1: case 2: mask |= 0x2; break;
		case 3: mask |= 0x4; break;
		case 4: case 5: mask |= 0x8; break;
		case 6: mask |= 0x10; break;
		default: break;
		}
	}
	if (mask)
		add_int64(obj, 22, mask);
}

void cm_addEapMode(json_object *obj)
{
	if (!check_obj(obj))
		return;
	// A mesh RE with no Ethernet interfaces gets no key 23.
	if (nvram_get_int("re_mode") == 1 && nvram_get_or_empty("eth_ifnames")[0] == '\0')
		return;
	add_int(obj, 23, 1);
}

void cm_addMaxMTLanCap(json_object *obj)
{
	if (check_obj(obj))
		add_int(obj, 35, get_mtlan_maxinum());
}

void cm_addAvailabelSdnIndex(json_object *obj)
{
	if (!check_obj(obj))
		return;
	char buf[512] = {0};
	// One byte is held back and set to NUL, so the text is terminated whatever the helper writes.
	if (!get_availabel_sdn_index(buf, sizeof(buf) - 1, 0)) {
		CM_LOG("get_available_sdn_index return NULL\n");
		return;
	}
	buf[sizeof(buf) - 1] = '\0';
	json_object_object_add(obj, "36", json_object_new_string(buf));
}

void cm_addWifiBandCap(json_object *obj)
{
	add_port_cap(obj, 26, gen_wifi_band_cap, "wifiBandObj is NULL\n", __func__);
}

void cm_addLanPortCap(json_object *obj)
{
	add_port_cap(obj, 27, gen_lan_port_cap, "lanPortObj is NULL\n", __func__);
}

void cm_addWanPortCap(json_object *obj)
{
	add_port_cap(obj, 28, gen_wan_port_cap, "wanPortObj is NULL\n", __func__);
}

void cm_addWifiTxPowerCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	const int64_t mask = band_unit_mask();
	if (mask)
		add_int64(obj, 33, mask);
}

void cm_addRaRssiCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	const int64_t mask = band_unit_mask();
	if (mask)
		add_int64(obj, 37, mask);
}

void cm_addMLORadioCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	// gen_mlo_band receives the capability object itself; key 40 is added only when its result is
	// nonzero.
	const int v = gen_mlo_band(obj);
	if (v)
		add_int64(obj, 40, v);
}

void cm_addRebootScheduleCap(json_object *obj)
{
	if (!check_obj(obj))
		return;
	json_object *v = json_object_new_object();
	if (!v)
		return;
	json_object_object_add(v, "version", json_object_new_int64(1));
	json_object_object_add(obj, "42", v);
}

// The caller owns the returned object. The result is null when no table is given or the object
// cannot be made.
json_object *cm_generateCapability(int role, const capability_entry *table)
{
	if (!table) {
		CM_LOG("capability is NULL\n");
		return nullptr;
	}
	json_object *obj = json_object_new_object();
	if (!obj) {
		CM_LOG("capabilityObj is NULL\n");
		return nullptr;
	}
	// An entry is copied when its role shares any bit with the caller's role.
	for (const capability_entry *r = table; r->id != 0; ++r)
		if (r->role & static_cast<uint32_t>(role))
			add_int(obj, static_cast<int>(r->id), static_cast<int32_t>(r->value));
	cm_addLedCtrl(role, obj);
	cm_addRcSupport(obj);
	if (role & CM_ROLE_NODE) {
		cm_addGuestNetworkNo(obj);
		cm_addStaApAuthCap(obj);
		cm_addWansCap(obj);
		cm_addUplinkType(obj);
	}
	cm_addWifiRadioCap(obj);
	cm_addEapMode(obj);
	cm_addMaxMTLanCap(obj);
	cm_addAvailabelSdnIndex(obj);
	cm_addWifiBandCap(obj);
	cm_addLanPortCap(obj);
	cm_addWanPortCap(obj);
	cm_addWifiTxPowerCap(obj);
	cm_addRaRssiCap(obj);
	cm_addMLORadioCap(obj);
	cm_addRebootScheduleCap(obj);
	return obj;
}
