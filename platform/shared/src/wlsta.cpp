// Station and interface details of the Wi-Fi units, the MAC-filter refresh
// and the uplink-port identifiers.
//
// Simulated from settings and the driver: an interface's alias is its
// "wl<u>" or "wl<u>.<s>" name; the guest interfaces of a unit are the words
// of "wl<u>_vifs"; a station's Wi-Fi authentication is the "auth_mode_x"
// setting of the network it joined; its MLD comes from the driver
// ("sta_mld"). Calls that change nothing visible are recorded in
// /tmp/.platform/calls, one line each.
#include "shared.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "common.h"
#include "nvram.h"
#include "wl.h"

extern "C" {
int igr_wlioctl = 0;
}

namespace {

void record_call(const std::string &line)
{
	platform::make_dir("/tmp/.platform", 0755);
	platform::append_file("/tmp/.platform/calls", line + "\n", 0644);
}

} // namespace

extern "C" int if_nametoalias(const char *name, char *alias, int len)
{
	if (!alias || len <= 0)
		return -1;
	alias[0] = 0;
	int unit = -1, sub = -1;
	if (get_ifname_unit(name, &unit, &sub) != 0)
		return -1;
	if (sub < 0)
		std::snprintf(alias, static_cast<size_t>(len), "wl%d", unit);
	else
		std::snprintf(alias, static_cast<size_t>(len), "wl%d.%d", unit, sub);
	return 0;
}

extern "C" int num_of_mssid_support(int unit)
{
	const char *v = nvram_get(("wl" + std::to_string(unit) + "_vifs").c_str());
	if (!v)
		return 0;
	std::istringstream in(v);
	std::string w;
	int n = 0;
	while (in >> w)
		++n;
	return n;
}

extern "C" int check_wireless_auth_from_sdn(const char *mac, const char *ifname, char *buf, int len)
{
	if (!buf || len <= 0)
		return -1;
	buf[0] = 0;
	int unit = -1, sub = -1;
	if (!mac || get_ifname_unit(ifname, &unit, &sub) != 0)
		return -1;
	const std::string prefix = "wl" + std::to_string(unit) + (sub < 0 ? "" : "." + std::to_string(sub)) + "_";
	const char *v = nvram_get((prefix + "auth_mode_x").c_str());
	std::snprintf(buf, static_cast<size_t>(len), "%s", v ? v : "");
	return 0;
}

extern "C" int get_mld_mac_by_sta(const char *ifname, const char *sta, char *buf, int len, int *active)
{
	unsigned char mac[6];
	if (!buf || len < 18 || !sta || !ether_atoe(sta, mac))
		return -1;
	buf[0] = 0;
	unsigned char reply[64] = {0};
	if (wl_iovar_getbuf(ifname, "sta_mld", mac, sizeof(mac), reply, sizeof(reply)) < 0)
		return -1;
	ether_etoa(reply, buf);
	if (active)
		*active = static_cast<int>(static_cast<uint32_t>(reply[6]) | static_cast<uint32_t>(reply[7]) << 8 |
					   static_cast<uint32_t>(reply[8]) << 16 | static_cast<uint32_t>(reply[9]) << 24);
	return 0;
}

extern "C" void update_macfilter_relist(void)
{
	record_call("update_macfilter_relist");
}

extern "C" int update_nbr_list(void)
{
	record_call("update_nbr_list");
	return 0;
}

extern "C" int gen_uplinkport_describe(const char *kind, const char *medium, const char *speed, int index)
{
	static const char *const kKinds[] = {"NONE", "WAN", "LAN"};
	static const char *const kMedia[] = {"ETH", "MOCA", "WIFI"};
	static const char *const kSpeeds[] = {"NONE", "1000", "1G", "2.5G", "10G", "10GSFP+", "2500",
					      "2.4G", "5G", "6G"};
	auto find = [](const char *const *table, size_t n, const char *v) {
		for (size_t i = 0; i < n; ++i)
			if (v && std::strcmp(table[i], v) == 0)
				return static_cast<int>(i);
		return -1;
	};
	const int k = find(kKinds, 3, kind), m = find(kMedia, 3, medium), s = find(kSpeeds, 10, speed);
	if (k < 0 || m < 0 || s < 0 || index < 0 || index > 0xff)
		return 0;
	return 0x1000000 | k << 20 | m << 16 | s << 8 | index;
}
