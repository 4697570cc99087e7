// The host's Wi-Fi driver calls, simulated per interface.
#include "cvx_host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A simulated associated station; wl_ioctl reports its MAC in WLC_GET_ASSOCLIST and looks it up by
// MAC for WLC_GET_RSSI.
struct Station {
	uint8_t mac[6];
	int32_t rssi;
};

// Per-interface state. Stations keep insertion order, which is the association-list order. ints
// maps an iovar name to its value. antgain is reported only after has_antgain is set. txpwr holds
// (chanspec, qdbm) pairs, returned in the order they were added.
struct Iface {
	std::vector<Station> stations;
	std::map<std::string, int32_t> ints;
	uint8_t antgain[2] = {0, 0};
	bool has_antgain = false;
	std::vector<std::pair<uint16_t, int8_t>> txpwr;
};

// Global simulated driver. With swapped set, every multi-byte value handed out goes through the
// out helpers and is byte-swapped. failing_cmds and failing_iovars force a -1 result. counts
// records every wl_ioctl call per command.
struct Driver {
	bool swapped = false;
	uint32_t magic = WLC_IOCTL_MAGIC;
	uint16_t txpwr_version = 1;
	std::map<std::string, Iface> ifaces;
	std::set<int> failing_cmds;
	std::set<std::string> failing_iovars;
	std::map<int, int> counts;
};

// The function-local static gives one shared instance, created on first use; cvx_host_wl_reset
// replaces it by assignment.
Driver &drv()
{
	static Driver d;
	return d;
}

// With swapped set, 0x00000001 is returned as 0x01000000.
uint32_t out32(uint32_t v) { return drv().swapped ? __builtin_bswap32(v) : v; }
uint16_t out16(uint16_t v) { return drv().swapped ? __builtin_bswap16(v) : v; }
// Byte swapping is its own inverse, so reading a caller's value uses the same transform as writing
// one.
uint16_t in16(uint16_t v) { return out16(v); }

// Never creates an entry: it returns null for a null or unknown name. The cvx_host_wl_set*
// functions, by contrast, create interfaces through operator[].
Iface *find_iface(const char *ifname)
{
	if (!ifname)
		return nullptr;
	auto it = drv().ifaces.find(ifname);
	return it == drv().ifaces.end() ? nullptr : &it->second;
}

// The trailing %c catches leftover text. "aa:bb:cc:dd:ee:ff" converts 6 fields and is accepted,
// while "aa:bb:cc:dd:ee:ffx" converts 7 and is rejected.
bool parse_mac(const std::string &text, uint8_t mac[6])
{
	unsigned v[6];
	char extra;
	if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
			&extra) != 6)
		return false;
	for (int i = 0; i < 6; i++) {
		// %x accepts wider values, so "aa:bb:cc:dd:ee:fff" converts 6 fields but fails here
		// because 0xfff is above 0xff.
		if (v[i] > 0xff)
			return false;
		mac[i] = static_cast<uint8_t>(v[i]);
	}
	return true;
}

} // namespace

extern "C" {

int wl_ioctl(const char *ifname, int cmd, void *buf, int len)
{
	auto &d = drv();
	// The count goes up before any check, so rejected and forced-failure calls are counted too.
	d.counts[cmd]++;
	if (!buf || len < 0 || d.failing_cmds.count(cmd))
		return -1;
	// ifc may be null here; only the commands that need an interface check it.
	Iface *ifc = find_iface(ifname);
	switch (cmd) {
	case WLC_GET_MAGIC: {
		if (len < 4)
			return -1;
		uint32_t m = out32(d.magic);
		std::memcpy(buf, &m, 4);
		return 0;
	}
	// The caller places the MAC at offset 4 and the RSSI comes back in the first 4 bytes. An
	// unknown MAC returns -1.
	case WLC_GET_RSSI: {
		if (!ifc || len < 12)
			return -1;
		auto *p = static_cast<uint8_t *>(buf);
		for (const auto &st : ifc->stations) {
			if (std::memcmp(st.mac, p + 4, 6) == 0) {
				uint32_t v = out32(static_cast<uint32_t>(st.rssi));
				std::memcpy(p, &v, 4);
				return 0;
			}
		}
		return -1;
	}
	// The reply is a 4-byte count followed by 6 bytes per MAC, truncated to what fits. For
	// example, len 16 gives (16-4)/6 = 2 MACs.
	case WLC_GET_ASSOCLIST: {
		if (!ifname || len < 4)
			return -1;
		if (!ifc) // an interface without stations
			ifc = &d.ifaces[ifname];
		auto *p = static_cast<uint8_t *>(buf);
		size_t fit = (static_cast<size_t>(len) - 4) / 6;
		size_t n = std::min(fit, ifc->stations.size());
		// The count is the number of MACs written, not the total number of stations.
		uint32_t count = out32(static_cast<uint32_t>(n));
		std::memcpy(p, &count, 4);
		for (size_t i = 0; i < n; i++)
			std::memcpy(p + 4 + 6 * i, ifc->stations[i].mac, 6);
		return 0;
	}
	default:
		return -1;
	}
}

int wl_iovar_get(const char *ifname, const char *iovar, void *bufptr, int buflen)
{
	auto &d = drv();
	Iface *ifc = find_iface(ifname);
	if (!ifc || !iovar || !bufptr || d.failing_iovars.count(iovar))
		return -1;
	// The two antenna-gain bytes are copied as they are; the swapped setting does not apply to
	// them.
	if (std::strcmp(iovar, "antgain") == 0) {
		if (!ifc->has_antgain || buflen < 2)
			return -1;
		std::memcpy(bufptr, ifc->antgain, 2);
		return 0;
	}
	// Only the low 16 bits of the stored value are returned, so a stored 0x11001 comes back as
	// 0x1001.
	if (std::strcmp(iovar, "chanspec") == 0) {
		auto it = ifc->ints.find("chanspec");
		if (it == ifc->ints.end() || buflen < 2)
			return -1;
		uint16_t v = out16(static_cast<uint16_t>(it->second));
		std::memcpy(bufptr, &v, 2);
		return 0;
	}
	auto it = ifc->ints.find(iovar);
	if (it == ifc->ints.end() || buflen < 4)
		return -1;
	uint32_t v = out32(static_cast<uint32_t>(it->second));
	std::memcpy(bufptr, &v, 4);
	return 0;
}

// val is written only on success. Because the raw 4 bytes are copied, a swapped driver's value
// reaches the caller still swapped.
int wl_iovar_getint(const char *ifname, const char *iovar, int *val)
{
	if (!val)
		return -1;
	uint32_t v;
	int rc = wl_iovar_get(ifname, iovar, &v, 4);
	if (rc == 0)
		std::memcpy(val, &v, 4);
	return rc;
}

// Only "chanspec_txpwr_max" is served. The reply is u16 version, u16 length, u16 count, two zero
// bytes, then 4 bytes per entry: u16 chanspec, the qdbm byte and a zero.
int wl_iovar_getbuf(const char *ifname, const char *iovar, const void *param, int paramlen, void *bufptr,
		    int buflen)
{
	auto &d = drv();
	Iface *ifc = find_iface(ifname);
	if (!ifc || !iovar || !bufptr || d.failing_iovars.count(iovar))
		return -1;
	if (std::strcmp(iovar, "chanspec_txpwr_max") != 0)
		return -1;
	// The parameter: u16 version, u16 length, u32 count, u32 reserved.
	if (!param || paramlen < 12)
		return -1;
	uint16_t pver;
	std::memcpy(&pver, param, 2);
	// The request's version is read through in16, so a swapped driver expects it swapped as well.
	if (in16(pver) != 1)
		return -1;
	auto *out = static_cast<uint8_t *>(bufptr);
	// With 3 entries and buflen 16: fit is 2, n is 2, and the length field becomes (2+2)*4 = 16.
	size_t fit = buflen >= 8 ? (static_cast<size_t>(buflen) - 8) / 4 : 0;
	size_t n = std::min(fit, ifc->txpwr.size());
	if (buflen < 8)
		return -1;
	// The version in the reply comes from txpwr_version, not from the request, so tests can make
	// it differ.
	uint16_t ver = out16(d.txpwr_version), length = out16(static_cast<uint16_t>((n + 2) * 4)),
		 count = out16(static_cast<uint16_t>(n));
	std::memcpy(out, &ver, 2);
	std::memcpy(out + 2, &length, 2);
	std::memcpy(out + 4, &count, 2);
	out[6] = out[7] = 0;
	for (size_t i = 0; i < n; i++) {
		uint16_t cs = out16(ifc->txpwr[i].first);
		std::memcpy(out + 8 + 4 * i, &cs, 2);
		out[8 + 4 * i + 2] = static_cast<uint8_t>(ifc->txpwr[i].second);
		out[8 + 4 * i + 3] = 0;
	}
	return 0;
}

// Clears everything, including swapped, magic, the forced failures and the call counts.
void cvx_host_wl_reset(void) { drv() = Driver(); }
void cvx_host_wl_set_swapped(int swapped) { drv().swapped = swapped != 0; }
void cvx_host_wl_set_magic(uint32_t magic) { drv().magic = magic; }

// Creates the interface when missing. Duplicate MACs are kept, and WLC_GET_RSSI answers with the
// first match.
void cvx_host_wl_add_station(const char *ifname, const uint8_t mac[6], int32_t rssi)
{
	Station st;
	std::memcpy(st.mac, mac, 6);
	st.rssi = rssi;
	drv().ifaces[ifname].stations.push_back(st);
}

void cvx_host_wl_set_int(const char *ifname, const char *iovar, int32_t value)
{
	drv().ifaces[ifname].ints[iovar] = value;
}

void cvx_host_wl_set_antgain(const char *ifname, uint8_t first, uint8_t second)
{
	auto &ifc = drv().ifaces[ifname];
	ifc.antgain[0] = first;
	ifc.antgain[1] = second;
	ifc.has_antgain = true;
}

void cvx_host_wl_add_txpwr(const char *ifname, uint16_t chanspec, int8_t qdbm)
{
	drv().ifaces[ifname].txpwr.emplace_back(chanspec, qdbm);
}

void cvx_host_wl_set_txpwr_version(uint16_t version) { drv().txpwr_version = version; }
void cvx_host_wl_fail_ioctl(int cmd) { drv().failing_cmds.insert(cmd); }
void cvx_host_wl_fail_iovar(const char *iovar) { drv().failing_iovars.insert(iovar); }
// operator[] inserts a zero entry for a command that was never called.
int cvx_host_wl_ioctl_count(int cmd) { return drv().counts[cmd]; }

// Reads one directive per line: "swap N", "sta IF MAC RSSI" or "int IF NAME VALUE". Unknown kinds
// and malformed lines are skipped silently; the function returns -1 only when the file cannot be
// opened.
int cvx_host_wl_load(const char *path)
{
	std::ifstream in(path);
	if (!in)
		return -1;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string kind, ifname, a;
		ls >> kind;
		if (kind == "swap") {
			int v = 0;
			ls >> v;
			cvx_host_wl_set_swapped(v);
		} else if (kind == "sta") {
			int32_t rssi = 0;
			uint8_t mac[6];
			// The line is applied only when all three fields parse and the MAC is well formed.
			if (ls >> ifname >> a >> rssi && parse_mac(a, mac))
				cvx_host_wl_add_station(ifname.c_str(), mac, rssi);
		} else if (kind == "int") {
			int32_t v = 0;
			if (ls >> ifname >> a >> v)
				cvx_host_wl_set_int(ifname.c_str(), a.c_str(), v);
		}
	}
	return 0;
}

} // extern "C"
