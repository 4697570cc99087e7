/*
 * Queries the Wi-Fi driver through iovars and ioctls on interfaces named in the settings store,
 * and turns the replies into the texts and JSON the agent sends: channel availability, station
 * lists with RSSI, parent-AP BSSID and RSSI, SSIDs, operating class and neighbour-report records.
 * Driver replies are read as little-endian words with le32, and requests are built with put_le32.
 * A station list goes list_interfaces, then listed_stations (which calls wl_sta_info per MAC and
 * drops the node's own uplinks), then add_station_objects, which hands each interface's stations
 * to a fill function given by the caller. Two pieces of process state last across calls, each
 * under its own mutex: the last channel-availability text, which chmgmt_get_chan_info compares
 * against, and the per-unit 11ax answers that wl_get_nbr_info gathers on its first call;
 * cm_resetWifiStateForTest clears both.
 */
#include "cm_wifi.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm_brutils.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"
#include "wl.h"

namespace {

// Reply buffer for the chanspec and per_chan_info queries.
constexpr int kVarBufLen = 16384;
// Layout of an authe_sta_list reply: a 4-byte little-endian station count, then 6 bytes of MAC per
// station.
constexpr int kAutheListLen = 4 + 6 * CM_MAX_AUTHE_STA; // 772
constexpr int kRclassBufLen = 256;

// Reads four bytes as a little-endian word whatever the host byte order, e.g. bytes 01 02 00 00
// give 0x0201 = 513.
uint32_t le32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

// Inverse of le32: writes v low byte first into four bytes.
void put_le32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads the per-unit setting wl<unit>_<suffix>; unit 1 with "mode" reads wl1_mode.
std::string unit_setting(int unit, const char *suffix)
{
	return nvram_get_or_empty(("wl" + std::to_string(unit) + "_" + suffix).c_str());
}

bool station_mode(int unit)
{
	const std::string m = unit_setting(unit, "mode");
	// Only these four mode values count as a station; any other value, an empty setting included,
	// does not.
	return m == "sta" || m == "wet" || m == "psta" || m == "psr";
}

std::string mac_text(const unsigned char *mac)
{
	// 17 characters of xx:xx:xx:xx:xx:xx plus the terminator.
	char buf[18];
	ether_etoa(mac, buf);
	return buf;
}

// The node's own uplinks: the parent-AP BSSIDs of every unit in use.
std::vector<std::string> uplink_bssids()
{
	std::vector<std::string> out;
	const std::vector<std::string> units = split_words(nvram_get_or_empty("wl_ifnames"));
	// Units are numbered by their position in wl_ifnames, so skip_wl_unit and get_pap_bssid get
	// the index, not the name.
	for (size_t j = 0; j < units.size(); ++j) {
		if (skip_wl_unit(static_cast<int>(j)))
			continue;
		char bssid[32];
		get_pap_bssid(static_cast<int>(j), bssid, sizeof(bssid));
		// get_pap_bssid leaves an empty string when the unit reports no parent BSSID, so such
		// units add nothing.
		if (bssid[0])
			out.push_back(bssid);
	}
	return out;
}

// The associated stations of one interface that the lists report: those
// with a record that shows them authorised or in use, other than the node's
// own uplinks. False when the list cannot be read.
bool listed_stations(const char *ifname, const std::vector<std::string> &uplinks,
		     std::vector<std::array<unsigned char, 6>> &out)
{
	std::vector<unsigned char> buf(kAutheListLen);
	if (wl_iovar_getbuf(ifname, "authe_sta_list", nullptr, 0, buf.data(), kAutheListLen) < 0) {
		CM_LOG("can not get authe sta list of %s\n", ifname);
		return false;
	}
	uint32_t count = le32(buf.data());
	// A larger count would index past the 772-byte reply, so it is clamped and the stations beyond
	// it are not read.
	if (count > static_cast<uint32_t>(CM_MAX_AUTHE_STA)) {
		CM_LOG("station count %u of %s beyond %d, only those held are read\n", count, ifname,
		       CM_MAX_AUTHE_STA);
		count = CM_MAX_AUTHE_STA;
	}
	for (uint32_t i = 0; i < count; ++i) {
		std::array<unsigned char, 6> mac;
		std::memcpy(mac.data(), buf.data() + 4 + 6 * i, 6);
		// wl_sta_info returns a per-thread buffer that the next call overwrites, so the record is
		// examined before the loop moves on.
		const char *rec = wl_sta_info(ifname, mac.data());
		if (!rec)
			continue;
		const auto *r = reinterpret_cast<const unsigned char *>(rec);
		// A station is kept when the authorised bit of the flag word at offset 8 is set or the
		// word at offset 44 is nonzero.
		if (!(le32(r + 8) & CM_STA_FLAG_AUTHORIZED) && le32(r + 44) == 0)
			continue;
		// Uplinks are matched as text against the strings uplink_bssids collected.
		const std::string text = mac_text(mac.data());
		bool uplink = false;
		for (const auto &b : uplinks)
			if (b == text)
				uplink = true;
		if (!uplink)
			out.push_back(mac);
	}
	return true;
}

// The interfaces the station lists walk, each with the alias it is listed
// under. False (after its log line) when a unit has no interface name; out
// then holds the interfaces of the units before it.
bool list_interfaces(std::vector<std::string> &out)
{
	const std::vector<std::string> units = split_words(nvram_get_or_empty("wl_ifnames"));
	// When sw_mode is 2, the unit whose number equals wlc_band is reached through wlU.1 and its
	// guest networks are not walked.
	const bool repeater = nvram_get_int("sw_mode") == 2;
	const int wlcBand = nvram_get_int("wlc_band");
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		const bool uplinkUnit = repeater && u == wlcBand;
		const std::string ifname = uplinkUnit ? "wl" + std::to_string(u) + ".1" : unit_setting(u, "ifname");
		if (ifname.empty()) {
			CM_LOG("can't get ifname\n");
			return false;
		}
		out.push_back(ifname);
		if (uplinkUnit)
			continue;
		// Guest interfaces are added only when wlU.k_bss_enabled is exactly "1"; with 3 supported
		// and only wl0.2 enabled, unit 0 adds its own interface and then wl0.2.
		const int guests = num_of_mssid_support(u);
		for (int k = 1; k <= guests; ++k) {
			const std::string prefix = "wl" + std::to_string(u) + "." + std::to_string(k);
			if (nvram_value_equals((prefix + "_bss_enabled").c_str(), "1"))
				out.push_back(prefix);
		}
	}
	return true;
}

std::string alias_of(const std::string &ifname)
{
	char alias[16] = {0};
	if_nametoalias(ifname.c_str(), alias, sizeof(alias));
	// An interface without an alias is listed under its own name.
	return alias[0] ? alias : ifname;
}

// Channel-availability state of a channel's flags.
unsigned chan_state(uint32_t f)
{
	// The first matching bit wins: flags holding both 0x10 and 0x04 give 8, flags holding only
	// 0x04 give 1, flags holding none of the four give 0.
	if (f & 0x10)
		return 8;
	if (f & 0x20)
		return 2;
	if (f & 0x08)
		return 4;
	if (f & 0x04)
		return 1;
	return 0;
}

// The 5 GHz unit whose availability is reported, -1 when none.
int chan_avail_unit()
{
	// Only the first 63 characters of wl_ifnames are read, so units named past that point are
	// never chosen.
	const std::vector<std::string> units = split_words(std::string(nvram_get_or_empty("wl_ifnames")).substr(0, 63));
	const bool mesh = nvram_get_int("re_mode") == 1;
	// Outside mesh, the wanted nband_type depends on whether there are two 5 GHz interfaces; the
	// first non-skipped nband 1 unit with that type is chosen.
	const int wantType = num_of_5g_if() == 2 ? 3 : 1;
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		if (skip_wl_unit(u) || nvram_get_int(("wl" + std::to_string(u) + "_nband").c_str()) != 1)
			continue;
		// In mesh the first nband 1 unit whose trel_wlc<bandindex>_use setting is nonzero is
		// chosen instead.
		if (mesh) {
			const int b = get_wlc_bandindex_by_unit(u);
			if (nvram_get_int(("trel_wlc" + std::to_string(b) + "_use").c_str()) != 0)
				return u;
		} else if (nvram_get_int(("wl" + std::to_string(u) + "_nband_type").c_str()) == wantType) {
			return u;
		}
	}
	return -1;
}

// The last channel-availability text; one for the process, shared by the
// threads that ask.
std::mutex gChanInfoLock;
// Empty until the first successful chmgmt_get_chan_info, so that call always reports a change.
std::string gChanInfo;

// Per unit: asked about 11ax during the first neighbour report, and the
// answer.
std::mutex gNbrLock;
bool gNbrFilled = false;
// Indexed by unit position in wl_ifnames; sized on the first wl_get_nbr_info call and kept until
// cm_resetWifiStateForTest.
std::vector<int> gNbr11ax;

std::string ssid_prefix(int unit)
{
	// With re_mode 1 the .1 interface's settings are used: unit 0 gives wl0.1_ there and wl0_
	// otherwise.
	return "wl" + std::to_string(unit) + (nvram_get_int("re_mode") == 1 ? ".1_" : "_");
}

using Stations = std::vector<std::array<unsigned char, 6>>;

// An object for each interface of ifnames that lists stations, filled by
// fill(ifname, stations, object) and added to target under the interface's
// alias; interfaces without stations are left out. False when a list
// cannot be read, an object cannot be made or fill fails (that interface's
// object is dropped, those added before stay).
bool add_station_objects(json_object *target, const std::vector<std::string> &ifnames,
			 const std::vector<std::string> &uplinks,
			 const std::function<bool(const std::string &, const Stations &, json_object *)> &fill)
{
	for (const auto &ifname : ifnames) {
		Stations stas;
		// One unreadable list ends the whole walk; the interfaces after it get no object.
		if (!listed_stations(ifname.c_str(), uplinks, stas))
			return false;
		if (stas.empty())
			continue;
		// The JsonPtr keeps ownership until fill succeeds, so a failed fill frees the object;
		// release then hands it to target.
		JsonPtr ifObj(json_object_new_object());
		if (!ifObj || !fill(ifname, stas, ifObj.get()))
			return false;
		json_object_object_add(target, alias_of(ifname).c_str(), ifObj.release());
	}
	return true;
}

} // namespace

int wl_get_chanspec(const char *ifname, uint16_t *chanspec)
{
	std::vector<unsigned char> buf(kVarBufLen);
	// A null argument or a driver failure gives -1 and leaves *chanspec untouched.
	if (!ifname || !chanspec || wl_iovar_getbuf(ifname, "chanspec", nullptr, 0, buf.data(), kVarBufLen) < 0)
		return -1;
	*chanspec = static_cast<uint16_t>(buf[0] | buf[1] << 8);
	return 0;
}

int get_ifname_chanspec(const char *ifname, uint16_t *chanspec)
{
	uint16_t cs = 0;
	if (!chanspec || wl_get_chanspec(ifname, &cs) < 0)
		return -1;
	// Bits 11 and 15 come from the caller's value and bits 0–10 from the driver; e.g. caller
	// 0xD000 with driver 0x1824 gives 0xD024, then width code 3 replaces bits 12–14 to give
	// 0xB024.
	uint16_t v = static_cast<uint16_t>((*chanspec & 0xf800) | (cs & 0x07ff));
	int code = 0;
	// Widths 0x1000 to 0x2800 map to codes 2 to 5 in bits 12–14; any other width keeps the
	// caller's bits 12–14.
	switch (cs & WL_CHANSPEC_BW_MASK) {
	case 0x1000: code = 2; break;
	case 0x1800: code = 3; break;
	case 0x2000: code = 4; break;
	case 0x2800: code = 5; break;
	default: break;
	}
	if (code)
		v = static_cast<uint16_t>((v & ~0x7000) | (code << 12));
	*chanspec = v;
	return 0;
}

int wl_get_per_chan_info(const char *ifname, int band, uint32_t *table)
{
	// Only entries whose channel is valid and whose flags have both low bits set are written, so
	// the caller zeroes the table first, as wl_get_chan_avail_info does.
	if (!table)
		return -1;
	std::vector<unsigned char> buf(kVarBufLen);
	for (unsigned c = 0; c < CM_CHAN_TABLE; ++c) {
		// Outside band 4, channels below 15 are asked as 2.4 GHz and the rest as 5 GHz.
		const chanspec_t bits = band == 4 ? WL_CHANSPEC_BAND_6G : c < 15 ? WL_CHANSPEC_BAND_2G : WL_CHANSPEC_BAND_5G;
		if (wf_create_20MHz_chspec(c, bits) == WL_CHANSPEC_INVALID)
			continue;
		const uint32_t asked = band == 4 ? (c | 0x5000) : (c | bits | WL_CHANSPEC_BW_20);
		unsigned char param[4];
		put_le32(param, asked);
		// One failed query ends the walk with -1; entries already written stay in the table.
		if (wl_iovar_getbuf(ifname, "per_chan_info", param, sizeof(param), buf.data(), kVarBufLen) < 0)
			return -1;
		const uint32_t flags = le32(buf.data());
		if ((flags & 0x3) == 0x3)
			table[c] = flags;
	}
	return 0;
}

int wl_get_chan_avail_info(int unit, char *buf, int size)
{
	if (!buf || size <= 0)
		return -1;
	std::vector<uint32_t> table(CM_CHAN_TABLE, 0);
	if (unit < 0)
		unit = chan_avail_unit();
	// With no unit found, the query goes to an empty interface name with band 1.
	const std::string ifname = unit >= 0 ? unit_setting(unit, "ifname") : "";
	const int band = unit >= 0 ? nvram_get_int(("wl" + std::to_string(unit) + "_nband").c_str()) : 1;
	if (wl_get_per_chan_info(ifname.c_str(), band, table.data()) < 0)
		return -1;
	// The text is "1 " followed by one 9-character word per reported channel 0–253: state padded
	// to 5 digits, channel to 3, then a space, so channel 36 in state 2 gives "00002036 ".
	std::string text = "1 ";
	char word[16];
	for (unsigned c = 0; c <= 253; ++c) {
		if (!table[c])
			continue;
		std::snprintf(word, sizeof(word), "%05u%03u ", chan_state(table[c]), c);
		text += word;
	}
	// buf is cleared before the size check, so text that does not fit leaves an empty string; the
	// text must be shorter than size to leave room for the terminator.
	std::memset(buf, 0, static_cast<size_t>(size));
	if (text.size() >= static_cast<size_t>(size)) {
		CM_LOG("channel info of %zu bytes does not fit in %d\n", text.size(), size);
		return -1;
	}
	std::memcpy(buf, text.c_str(), text.size() + 1);
	return 0;
}

int chmgmt_get_chan_info(char *buf, int size)
{
	// Returns -1 on failure, 0 when the text equals the kept copy, and 1 when it differs; the kept
	// copy is replaced only in the last case.
	if (wl_get_chan_avail_info(-1, buf, size) < 0) {
		CM_LOG("get chan info failed\n");
		return -1;
	}
	// The lock covers only the compare and replace; the driver query runs unlocked.
	std::lock_guard<std::mutex> lock(gChanInfoLock);
	if (gChanInfo == buf)
		return 0;
	gChanInfo = buf;
	CM_LOG("channel info updated\n");
	return 1;
}

extern "C" char *get_pap_bssid(int unit, char *buf, int len)
{
	if (!buf || len <= 0)
		return buf;
	// buf is cleared first so every early return leaves an empty string.
	std::memset(buf, 0, static_cast<size_t>(len));
	const std::string ifname = unit_setting(unit, "ifname");
	unsigned char zero[4] = {0}, reply[16] = {0};
	// A first reply word of zero from the bss query counts as no parent BSSID.
	if (wl_iovar_getbuf(ifname.c_str(), "bss", zero, sizeof(zero), reply, sizeof(reply)) < 0 || le32(reply) == 0)
		return buf;
	unsigned char bssid[6] = {0};
	if (wl_ioctl(ifname.c_str(), WLC_GET_BSSID, bssid, sizeof(bssid)) < 0)
		return buf;
	static const unsigned char kZero[6] = {0};
	// An all-zero BSSID counts as none as well.
	if (std::memcmp(bssid, kZero, 6) == 0)
		return buf;
	// Uppercase hex; len must be at least 18 for the whole address to fit.
	std::snprintf(buf, static_cast<size_t>(len), "%02X:%02X:%02X:%02X:%02X:%02X", bssid[0], bssid[1], bssid[2],
		      bssid[3], bssid[4], bssid[5]);
	return buf;
}

int get_pap_rssi(int unit)
{
	// Units outside wl_ifnames and units not in a station mode give 0.
	if (unit < 0 || static_cast<size_t>(unit) >= split_words(nvram_get_or_empty("wl_ifnames")).size() ||
	    !station_mode(unit))
		return 0;
	const std::string ifname = unit_setting(unit, "ifname");
	int result = 0;
	unsigned char buf[4] = {0};
	if (wl_ioctl(ifname.c_str(), WLC_GET_RSSI, buf, sizeof(buf)) < 0)
		CM_LOG("Err: reading intf:%s RSSI\n", ifname.c_str());
	else
		result = static_cast<int32_t>(le32(buf));
	// When the interface's instance number equals unit, a second reading replaces the first; a
	// failed read keeps whatever value was there before it.
	if (wl_ioctl(ifname.c_str(), WLC_GET_INSTANCE, buf, sizeof(buf)) >= 0 &&
	    static_cast<int32_t>(le32(buf)) == unit) {
		if (wl_ioctl(ifname.c_str(), WLC_GET_RSSI, buf, sizeof(buf)) < 0)
			CM_LOG("can not get rssi info of %s\n", ifname.c_str());
		else
			result = static_cast<int32_t>(le32(buf));
	}
	return result;
}

extern "C" char *wl_sta_info(const char *ifname, const unsigned char *mac)
{
	// One buffer per thread: each call overwrites the previous record on that thread, so callers
	// copy what they need before calling again.
	thread_local unsigned char buf[CM_STA_INFO_LEN];
	if (!ifname || !mac)
		return nullptr;
	if (wl_iovar_getbuf(ifname, "sta_info", mac, 6, buf, sizeof(buf)) < 0)
		return nullptr;
	// The first two bytes are the record's version, little-endian; versions above
	// CM_STA_INFO_MAX_VERSION are refused.
	const int version = buf[0] | buf[1] << 8;
	if (version > CM_STA_INFO_MAX_VERSION) {
		CM_LOG("ERROR: unknown driver station info version %d\n", version);
		return nullptr;
	}
	return reinterpret_cast<char *>(buf);
}

int wl_sta_list(char *buf, int size)
{
	// Returns 1 only when the whole text was written to buf, 0 in every other case.
	if (!buf || size <= 0)
		return 0;
	std::vector<std::string> ifnames;
	if (!list_interfaces(ifnames))
		return 0;
	// One timestamp for the whole list, so every entry carries the same ts.
	const int64_t ts = static_cast<int64_t>(std::time(nullptr));
	const std::vector<std::string> uplinks = uplink_bssids();
	JsonPtr root(json_object_new_object()), node(json_object_new_object());
	if (!root || !node)
		return 0;
	// Each station becomes an object keyed by its MAC, with ts, ifname, wifi_auth and, when known,
	// sdn_idx, mld_mac and mlo_active; the full text is {lanMac:{alias:{mac:{...}}}}.
	const auto entries = [&](const std::string &ifname, const Stations &stas, json_object *ifObj) {
		const int sdn = get_sdn_idx_by_wl_ifname(ifname.c_str());
		for (const auto &mac : stas) {
			const std::string text = mac_text(mac.data());
			json_object *e = json_object_new_object();
			if (!e)
				return false;
			// e is added to ifObj before it is filled, so ifObj owns it and frees it when the
			// interface is dropped.
			json_object_object_add(ifObj, text.c_str(), e);
			json_object_object_add(e, "ts", json_object_new_int64(ts));
			if (sdn >= 0)
				json_object_object_add(e, "sdn_idx", json_object_new_int(sdn));
			json_object_object_add(e, "ifname", json_object_new_string(ifname.c_str()));
			char auth[32] = {0};
			check_wireless_auth_from_sdn(text.c_str(), ifname.c_str(), auth, sizeof(auth));
			json_object_object_add(e, "wifi_auth", json_object_new_string(auth));
			char mld[18] = {0};
			int active = -1;
			// mlo_active is added only when an MLD address was found and the reported state is not
			// negative.
			if (get_mld_mac_by_sta(ifname.c_str(), text.c_str(), mld, sizeof(mld), &active) == 0 && mld[0]) {
				json_object_object_add(e, "mld_mac", json_object_new_string(mld));
				if (active >= 0)
					json_object_object_add(e, "mlo_active", json_object_new_int(active));
			}
		}
		return true;
	};
	if (!add_station_objects(node.get(), ifnames, uplinks, entries))
		return 0;
	// The LAN MAC, cut to 31 characters, is the top-level key.
	const std::string lanMac = std::string(get_lan_hwaddr()).substr(0, 31);
	json_object_object_add(root.get(), lanMac.c_str(), node.release());
	const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
	const size_t n = text ? std::strlen(text) : 0;
	// Text of exactly size characters is refused too, as the terminator needs a byte; buf then
	// holds an empty string.
	if (!text || n >= static_cast<size_t>(size)) {
		CM_LOG("station list of %zu bytes does not fit in %d, not sent\n", n, size);
		buf[0] = 0;
		return 0;
	}
	std::memcpy(buf, text, n + 1);
	return 1;
}

int wl_sta_rssi_list(json_object *obj)
{
	if (!obj)
		return 0;
	// The interfaces listed before a failure stay in the caller's object.
	std::vector<std::string> ifnames;
	// A naming failure does not stop the walk: the interfaces named before it are still filled in,
	// but the result is 0.
	const bool named = list_interfaces(ifnames);
	const std::vector<std::string> uplinks = uplink_bssids();
	const auto entries = [](const std::string &ifname, const Stations &stas, json_object *ifObj) {
		for (const auto &mac : stas) {
			// The request carries the station's MAC at offset 4; the driver answers in the first
			// word, and a failed query records 0.
			unsigned char req[12] = {0};
			std::memcpy(req + 4, mac.data(), 6);
			int rssi = 0;
			if (wl_ioctl(ifname.c_str(), WLC_GET_RSSI, req, sizeof(req)) >= 0)
				rssi = static_cast<int32_t>(le32(req));
			json_object *e = json_object_new_object();
			if (!e)
				return false;
			json_object_object_add(e, "rssi", json_object_new_int(rssi));
			json_object_object_add(ifObj, mac_text(mac.data()).c_str(), e);
		}
		return true;
	};
	if (!add_station_objects(obj, ifnames, uplinks, entries))
		return 0;
	return named ? 1 : 0;
}

const char *get_sta_hwaddr(int unit)
{
	// The string stays valid until the next call on the same thread.
	thread_local char buf[21];
	buf[0] = 0;
	// Empty for units not in a station mode and for units whose address cannot be read.
	if (!station_mode(unit))
		return buf;
	char *mac = get_hwaddr_by_ifname(unit_setting(unit, "ifname").c_str());
	if (mac) {
		std::snprintf(buf, sizeof(buf), "%s", mac);
		// The address comes back in memory this function frees, so it is copied first.
		std::free(mac);
	}
	return buf;
}

int get_wps_proc_result(int *result)
{
	// Statuses 0 and 4 give result 6, status 3 gives 5 and status 8 gives 7, each returning 0;
	// statuses 2 and 7 return 1 and leave result alone; any other status gives 5 and -1. A null
	// result is allowed.
	switch (nvram_get_int("wps_proc_status")) {
	case 0:
	case 4:
		if (result)
			*result = 6;
		return 0;
	case 3:
		if (result)
			*result = 5;
		return 0;
	case 8:
		if (result)
			*result = 7;
		return 0;
	case 2:
	case 7:
		return 1;
	default:
		if (result)
			*result = 5;
		return -1;
	}
}

char *get_ssid(const char *ifname, char *buf, int len)
{
	if (!buf || len <= 0)
		return buf;
	// The reply is a 4-byte little-endian length followed by up to 32 bytes of SSID.
	unsigned char reply[36] = {0};
	// On a failed query buf is returned as it was, not cleared.
	if (!ifname || wl_ioctl(ifname, WLC_GET_SSID, reply, sizeof(reply)) < 0) {
		CM_LOG("get ssid failed\n");
		return buf;
	}
	std::memset(buf, 0, static_cast<size_t>(len));
	uint32_t n = le32(reply);
	// A length above 32 is clamped; the SSID is taken only when it is shorter than len, so a
	// 32-byte name needs len 33.
	if (n > 32)
		n = 32;
	if (n >= static_cast<uint32_t>(len)) {
		CM_LOG("ssid of %s (%u bytes) does not fit in %d, not taken\n", ifname, n, len);
		return buf;
	}
	std::memcpy(buf, reply + 4, n);
	return buf;
}

char *get_unit_ssid(int unit, char *buf, int len)
{
	return get_ssid(unit_setting(unit, "ifname").c_str(), buf, len);
}

char *get_unit_ap_ssid(int unit, char *buf, int len)
{
	// With re_mode 1 the .1 interface is read: unit 2 uses wl2.1_ifname, otherwise wl2_ifname.
	const std::string key = "wl" + std::to_string(unit) + (nvram_get_int("re_mode") == 1 ? ".1_ifname" : "_ifname");
	return get_ssid(nvram_get_or_empty(key.c_str()), buf, len);
}

void wl_set_macfilter_mode(int flag)
{
	// Only unit 0's settings are read, and nothing is done unless its macmode is allow; flag 1
	// sends mode 0 and any other flag sends 2.
	const std::string prefix = ssid_prefix(0);
	if (!nvram_value_equals((prefix + "macmode").c_str(), "allow"))
		return;
	const std::string ifname = nvram_get_or_empty((prefix + "ifname").c_str());
	unsigned char mode[4];
	put_le32(mode, flag == 1 ? 0 : 2);
	if (wl_ioctl(ifname.c_str(), WLC_SET_MACMODE, mode, sizeof(mode)) < 0)
		CM_LOG("[%s] set macmode failed\n", ifname.c_str());
}

void wl_set_macfilter_list()
{
	const bool smart = nvram_get_int("smart_connect_x") != 0;
	const bool allow = wl_macfilter_is_allow_mode() == 1;
	// The smart connect daemon is stopped before update_macfilter_relist and, with the same two
	// settings, started afterwards whenever it is not running, even if it was not running before.
	if (smart && allow && pids("bsd")) {
		CM_LOG("stop the daemon of smart connect\n");
		notify_rc("stop_bsd");
	}
	update_macfilter_relist();
	// roamast is restarted after the relist only when it is already running.
	if (allow && pids("roamast")) {
		CM_LOG("restart roamast\n");
		notify_rc("restart_roamast");
	}
	if (smart && allow && !pids("bsd")) {
		CM_LOG("restart the daemon of smart connect\n");
		notify_rc("start_bsd");
	}
}

namespace {

// One port row: interface name, the three texts and the index that gen_uplinkport_describe
// receives.
struct UplinkPort {
	const char *ifname, *kind, *medium, *speed;
	int index;
};

// One board model, matched against get_model(), with its uplink ports.
struct BoardUplinks {
	int model;
	std::vector<UplinkPort> ports;
};

// The uplink-capable Ethernet interfaces of the boards this agent knows.
// Model 12's eth1 is a LAN port while its ports are bonded (lacp_enabled).
const BoardUplinks kBoards[] = {
	{1, {{"eth0", "WAN", "ETH", "1000", 0}, {"eth1", "LAN", "ETH", "1000", 0}}},
	{7, {{"eth0", "WAN", "ETH", "2.5G", 0}, {"eth5", "LAN", "ETH", "10G", 1}, {"vlan4094", "NONE", "MOCA", "2500", 0}}},
	{9, {{"eth0", "WAN", "ETH", "10GSFP+", 0}, {"eth1", "WAN", "ETH", "10G", 1}, {"eth5", "LAN", "ETH", "1G", 2}}},
	{12, {{"eth0", "WAN", "ETH", "2500", 0}, {"eth1", "WAN", "ETH", "1000", 1}}},
};

} // namespace

int get_eth_uplink_port_id(const char *ifname)
{
	if (!ifname)
		return 0;
	const int model = get_model();
	// A known model answers only for its listed interfaces: any other name gives 0, as does a null
	// name.
	for (const auto &b : kBoards) {
		if (b.model != model)
			continue;
		for (const auto &p : b.ports) {
			if (std::strcmp(p.ifname, ifname) != 0)
				continue;
			// While lacp_enabled is 1, model 12's eth1 is described as a LAN port instead of by
			// its row.
			if (model == 12 && std::strcmp(ifname, "eth1") == 0 && nvram_get_int("lacp_enabled") == 1)
				return gen_uplinkport_describe("LAN", "ETH", "1000", 1);
			return gen_uplinkport_describe(p.kind, p.medium, p.speed, p.index);
		}
		return 0;
	}
	// Models without a row get a description only for eth0, as a 1000 WAN Ethernet port with index
	// 0.
	return std::strcmp(ifname, "eth0") == 0 ? gen_uplinkport_describe("WAN", "ETH", "1000", 0) : 0;
}

int wl_get_rclass(int unit, int subunit, const char *chanspecText)
{
	const bool mesh = nvram_get_int("re_mode") == 1;
	std::string prefix;
	// A subunit below 1 gives wlU_ (wlU.1_ with re_mode 1); otherwise wlU.S_, shifted to
	// wlU.(S+1)_ with re_mode 1, so unit 1 subunit 2 in mesh gives wl1.3_.
	if (subunit < 1)
		prefix = "wl" + std::to_string(unit) + (mesh ? ".1_" : "_");
	else
		prefix = "wl" + std::to_string(unit) + "." + std::to_string(mesh ? subunit + 1 : subunit) + "_";
	const std::string ifname = nvram_get_or_empty((prefix + "ifname").c_str());
	// A null text asks with chanspec 0; the chanspec is sent as two little-endian bytes.
	const chanspec_t cs = chanspecText ? wf_chspec_aton(chanspecText) : 0;
	unsigned char param[2] = {static_cast<unsigned char>(cs), static_cast<unsigned char>(cs >> 8)};
	unsigned char buf[kRclassBufLen] = {0};
	if (wl_iovar_getbuf(ifname.c_str(), "rclass", param, sizeof(param), buf, sizeof(buf)) < 0) {
		if (!igr_wlioctl)
			cprintf("Error to read rclass: %s\n", ifname.c_str());
		// 255 means failure; on success the first reply byte is the class.
		return 255;
	}
	return buf[0];
}

int wl_get_nbr_info(char *buf, int size)
{
	if (!buf || size <= 0)
		return 0;
	// buf starts zeroed, so a call that writes no record returns an empty string.
	std::memset(buf, 0, static_cast<size_t>(size));
	const std::vector<std::string> units =
		split_words(std::string(nvram_get_or_empty("wl_ifnames")).substr(0, 127));
	// Any nonzero re_mode selects the wlU.1_ settings here.
	const bool mesh = nvram_get_int("re_mode") != 0;
	char self[16] = {0};
	// The process name goes into the failure log lines; it stays empty when /proc/self/comm cannot
	// be read.
	FILE *f = std::fopen("/proc/self/comm", "re");
	if (f) {
		if (std::fgets(self, sizeof(self), f))
			self[std::strcspn(self, "\n")] = 0;
		std::fclose(f);
	}
	// The lock is held for the whole build, so concurrent calls run one after another and only the
	// first one fills gNbr11ax.
	std::unique_lock<std::mutex> lock(gNbrLock);
	const bool first = !gNbrFilled;
	if (first)
		gNbr11ax.assign(units.size(), 0);
	size_t used = 0;
	int count = 0;
	for (size_t i = 0; i < units.size(); ++i) {
		const int u = static_cast<int>(i);
		const std::string prefix = "wl" + std::to_string(u) + (mesh ? ".1_" : "_");
		if (nvram_get_int((prefix + "closed").c_str()) == 1)
			continue;
		char *hw = get_hwaddr_by_ifname(nvram_get_or_empty((prefix + "ifname").c_str()));
		if (!hw) {
			zozurivevidivar(6, "nbr.log", 0, 1, 0, "[%s][%s(%d)]:failed to get hwaddr.\n", self, __func__,
					__LINE__);
			continue;
		}
		const std::string bssid = hw;
		std::free(hw);
		// 11ax support is asked only on the first call; later calls reuse the answer, and a unit
		// beyond the sized vector counts as not 11ax.
		if (first && i < gNbr11ax.size())
			gNbr11ax[i] = wl_cap(u, "11ax") ? 1 : 0;
		const bool ax = i < gNbr11ax.size() && gNbr11ax[i];
		// Unit 0 gets 0x084f, other units 0x184f, plus 0x4000 with 11ax: unit 1 with 11ax gives
		// 0x584f, printed in decimal as 22607.
		const unsigned info = (u == 0 ? 0x084f : 0x184f) + (ax ? 0x4000 : 0);
		int ch = 0, bw = 0, sb = 0;
		get_control_channel(u, &ch, &bw, &sb);
		// All three zero counts as a failed lookup, yet the record is still built with those
		// zeros.
		if (ch == 0 && bw == 0 && sb == 0)
			zozurivevidivar(6, "nbr.log", 0, 1, 0, "[%s][%s(%d)]:failed to get control channel.\n", self,
					__func__, __LINE__);
		int band = 0;
		unsigned char b[4] = {0};
		if (wl_ioctl(nvram_get_or_empty((prefix + "ifname").c_str()), WLC_GET_BAND, b, sizeof(b)) < 0) {
			CM_LOG("[%s] wlc_get_band failed\n", nvram_get_or_empty((prefix + "ifname").c_str()));
			zozurivevidivar(6, "nbr.log", 0, 1, 0, "[%s][%s(%d)]:failed to get band.\n", self, __func__,
					__LINE__);
		} else {
			band = static_cast<int32_t>(le32(b));
		}
		char spec[32];
		// At 40 MHz the spec is the channel plus l or u by sideband (36l for sideband 0); band 4
		// gives 6g<ch>/<bw>; anything else <ch>/<bw>, e.g. 36/80.
		if (bw == 40)
			std::snprintf(spec, sizeof(spec), "%d%s", ch, sb == 0 ? "l" : "u");
		else if (band == 4)
			std::snprintf(spec, sizeof(spec), "6g%d/%d", ch, bw);
		else
			std::snprintf(spec, sizeof(spec), "%d/%d", ch, bw);
		const std::string ssid = std::string(nvram_get_or_empty((prefix + "ssid").c_str())).substr(0, 511);
		char head[128];
		// A record reads bssid,info,rclass,channel,14 or 9,ssid,0x<chanspec>,1> and records follow
		// one another directly; the class is always asked of unit 0's interface.
		std::snprintf(head, sizeof(head), "%s,%u,%d,%d,%d,", bssid.c_str(), info, wl_get_rclass(0, 0, spec), ch,
			      ax ? 14 : 9);
		char tail[32];
		std::snprintf(tail, sizeof(tail), ",0x%04x,%d>", wf_chspec_aton(spec), 1);
		const std::string record = std::string(head) + ssid + tail;
		// A record that does not fit whole is not written at all.
		if (used + record.size() >= static_cast<size_t>(size)) {
			cprintf("out of buf\n");
			break;
		}
		std::memcpy(buf + used, record.c_str(), record.size() + 1);
		used += record.size();
		// The walk also stops once fewer than 128 bytes remain after a record.
		if (static_cast<size_t>(size) - used < 128) {
			cprintf("out of buf\n");
			break;
		}
		++count;
	}
	// Only the first call marks the answers as gathered; a reset clears the mark.
	if (first)
		gNbrFilled = true;
	return count > 0 ? 1 : 0;
}

// Clears both kept states, each under its own lock in turn; afterwards the next
// chmgmt_get_chan_info reports a change and the next wl_get_nbr_info asks about 11ax again.
void cm_resetWifiStateForTest()
{
	{
		std::lock_guard<std::mutex> lock(gChanInfoLock);
		gChanInfo.clear();
	}
	std::lock_guard<std::mutex> lock(gNbrLock);
	gNbrFilled = false;
	gNbr11ax.clear();
}
