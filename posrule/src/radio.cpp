// Radio utilities: finding a phone on the Wi-Fi side, the driver queries,
// the path-loss distance model and the widening of a phone's position.
#include "cvx_host.h"
#include "log.h"
#include "posrule.h"
#include "testing.h"
#include "text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Frequency in Hz of each band index, and the kernel's ARP table: both part
// of the library's interface, so a host reads the same values.
extern "C" const uint64_t band_to_freq_tbl[POSRULE_BAND_COUNT] = {0, 5500000000ull, 2450000000ull, 0,
                                                                   6500000000ull};
extern "C" const char arp_cache[] = "/proc/net/arp";

namespace {

// The ARP table read by posrule_utils_get_mac_from_ip. posrule_test_set_arp_path replaces it, and
// passing null restores arp_cache.
const char *g_arp_path = arp_cache;

// Each buffer starts with a header (a 4-byte count for associations, 8 bytes for transmit power)
// and is followed by fixed-size entries. The MAX values are the entries that fit, and they clip
// the count the driver reports.
constexpr size_t ASSOC_BUF_LEN = 16384;
constexpr uint32_t ASSOC_MAX = (ASSOC_BUF_LEN - 4) / 6; // 2730
constexpr size_t TXPWR_BUF_LEN = 16384;
constexpr uint32_t TXPWR_MAX = (TXPWR_BUF_LEN - 8) / 4; // 4094

// Words from the driver are byte-swapped only after posrule_utils_init_swap found the driver's
// magic reversed.
uint32_t drv32(uint32_t v) { return g_posrule_swap ? __builtin_bswap32(v) : v; }
uint16_t drv16(uint16_t v) { return g_posrule_swap ? __builtin_bswap16(v) : v; }

// memcpy reads from any offset without an alignment requirement; the value stays in driver order
// until drv32 or drv16 converts it.
uint32_t load32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

uint16_t load16(const uint8_t *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

// Path-loss model constants.
constexpr double MARGIN_DB[2] = {5.0, 18.3};
constexpr double FREE_SPACE_DB = 147.55;
constexpr double LOG_5M_X20 = 13.9794002;
constexpr double LOG_5M_X35 = 24.46395035;
constexpr double INDOOR_SLOPE = 55.0;
constexpr double FREE_SPACE_EXP = 7.3775;

struct LossRow {
	uint64_t freq;
	double log_f;
	double loss_5m;
};
// Each row equals what the fallback in posrule_utils_rssi_to_distance computes for that frequency:
// for 2450000000, 20 x 9.38916608 + 13.9794002 - 147.55 = 54.2127218.
constexpr LossRow loss_table[] = {
	{2450000000ull, 9.38916608, 54.2127218},
	{5500000000ull, 9.74036269, 61.2366539},
	{6500000000ull, 9.81291336, 62.6876672},
};

#define MACF "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACA(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// The list is circular with the head as sentinel: an empty list points to itself, and the node is
// inserted before the head, that is, at the tail.
void assoc_append(posrule_iface *ifc, posrule_assoc *node)
{
	posrule_assoc *head = &ifc->assoc_list;
	if (!head->next || !head->prev) // a head the host left zeroed is empty
		head->next = head->prev = head;
	node->next = head;
	node->prev = head->prev;
	head->prev->next = node;
	head->prev = node;
}

} // namespace

void posrule_test_set_arp_path(const char *path) { g_arp_path = path ? path : arp_cache; }

extern "C" {

// Indices 0 and 3 hold 0 in the table, the same value returned for an out-of-range index, so
// callers treat 0 as no frequency.
uint64_t posrule_utils_band_to_freq(uint32_t band)
{
	if (band >= POSRULE_BAND_COUNT) {
		PR_ERR("Unknown band specified\n");
		return 0;
	}
	return band_to_freq_tbl[band];
}

int posrule_utils_mac_str_to_octet(const char *text, uint8_t *out, int size)
{
	if (size < 6) {
		PR_ERR("Octet buffer too small, got %d, need %d\n", size, 6);
		return POSRULE_E_LENGTH;
	}
	// Text after the sixth octet is ignored. On failure, the octets converted before the mismatch
	// have already been written to out.
	if (!text || std::sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &out[0], &out[1], &out[2], &out[3],
				 &out[4], &out[5]) != 6)
		return POSRULE_E_GENERAL;
	return POSRULE_OK;
}

// Equal magic means native order, and the byte-reversed magic sets g_posrule_swap for drv32 and
// drv16. Anything else is an error. This function sets the flag but never clears it.
int posrule_utils_init_swap(const char *ifname)
{
	uint32_t magic = 0;
	int rc = wl_ioctl(ifname, WLC_GET_MAGIC, &magic, sizeof magic);
	if (rc < 0)
		return rc;
	if (magic == WLC_IOCTL_MAGIC)
		return POSRULE_OK;
	if (magic == __builtin_bswap32(WLC_IOCTL_MAGIC)) {
		g_posrule_swap = 1;
		return POSRULE_OK;
	}
	return POSRULE_E_GENERAL;
}

int posrule_utils_get_ifidx_from_name(const posrule_ctx *ctx, const char *name)
{
	if (!ctx || !ctx->ifaces || !name)
		return -1;
	// strncmp stops at POSRULE_IFNAME_LEN, so a name that fills the field without a terminator
	// still compares. The first match wins, and null entries are skipped.
	for (int i = 0; i < ctx->iface_count; i++)
		if (ctx->ifaces[i] && std::strncmp(ctx->ifaces[i]->ifname, name, POSRULE_IFNAME_LEN) == 0)
			return i;
	return -1;
}

int posrule_utils_get_ifidx_from_mac(const posrule_ctx *ctx, const uint8_t mac[6])
{
	if (!ctx || !ctx->ifaces)
		return -1;
	for (int i = 0; i < ctx->iface_count; i++) {
		const posrule_iface *ifc = ctx->ifaces[i];
		if (!ifc || !ifc->assoc_list.next)
			continue;
		// Only the cached lists are searched, with no driver call. An interface whose head was
		// never linked is skipped above.
		for (const posrule_assoc *a = ifc->assoc_list.next; a != &ifc->assoc_list; a = a->next)
			if (std::memcmp(a->mac, mac, 6) == 0)
				return i;
	}
	return -1;
}

int posrule_utils_check_assoclist(posrule_ctx *ctx, const uint8_t mac[6], int *index)
{
	// Value-initialized, so if the driver writes less than the buffer, the count and entries it
	// left unwritten read as zero.
	std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[ASSOC_BUF_LEN]());
	if (!buf) {
		PR_ERR("%s\n", posrule_strerror(POSRULE_E_NOMEM));
		return 0;
	}
	for (int i = 0; ctx && ctx->ifaces && i < ctx->iface_count; i++) {
		posrule_iface *ifc = ctx->ifaces[i];
		if (!ifc)
			continue;
		char ifname[POSRULE_IFNAME_LEN + 1];
		copy_text(ifname, sizeof ifname, ifc->ifname, POSRULE_IFNAME_LEN);
		// A failing query on any interface ends the whole search with 0, and later interfaces are
		// not tried.
		if (wl_ioctl(ifname, WLC_GET_ASSOCLIST, buf.get(), ASSOC_BUF_LEN) < 0) {
			PR_ERR("%s\n", posrule_strerror(POSRULE_E_IOVAR));
			return 0;
		}
		// The count comes from the driver: never look past the buffer.
		uint32_t count = drv32(load32(buf.get()));
		if (count > ASSOC_MAX)
			count = ASSOC_MAX;
		for (uint32_t k = 0; k < count; k++) {
			if (std::memcmp(buf.get() + 4 + 6 * k, mac, 6) != 0)
				continue;
			*index = i;
			// *index is already set here, so the caller learns the interface even when the entry
			// is not cached.
			if (ifc->assoc_count >= POSRULE_ASSOC_MAX)
				return 1; // found; the list is full and is not grown
			auto *node = static_cast<posrule_assoc *>(std::calloc(1, sizeof(posrule_assoc)));
			if (!node) {
				PR_ERR("No memory available\n");
				return 1;
			}
			std::memcpy(node->mac, mac, 6);
			PR_INFO("Adding " MACF " to assoclist\n", MACA(mac));
			assoc_append(ifc, node);
			ifc->assoc_count++;
			return 1;
		}
	}
	PR_ERR("%s\n", posrule_strerror(POSRULE_E_NOT_FOUND));
	return 0;
}

int posrule_utils_get_mac_from_ip(const char *ip, char *mac, int size)
{
	if (size < 18) {
		PR_ERR("Mac address buffer size too small, is: %d expects: %d\n", size, 18);
		return POSRULE_E_LENGTH;
	}
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(g_arp_path, "r"), &std::fclose);
	if (!f) {
		PR_ERR("Unable to open ARP cachce: %s\n", std::strerror(errno));
		return POSRULE_E_FILE;
	}
	char *line = nullptr;
	size_t cap = 0;
	std::unique_ptr<char *, void (*)(char **)> line_owner(&line, [](char **p) { std::free(*p); });
	if (getline(&line, &cap, f.get()) < 0) {
		PR_ERR("No header found in ARP cache\n");
		return POSRULE_E_FILE;
	}
	// One row per line: address, type, flags, hardware address, mask, device.
	while (getline(&line, &cap, f.get()) >= 0) {
		char addr[1024];
		char hw[19];
		// Takes the first column as the address and the fourth as the hardware address; the widths
		// leave room for the terminator. The match below is on exact text, and the first matching
		// row wins.
		if (std::sscanf(line, "%1023s %*s %*s %18s", addr, hw) != 2)
			continue;
		if (std::strcmp(addr, ip) != 0)
			continue;
		std::snprintf(mac, static_cast<size_t>(size), "%s", hw);
		PR_INFO("Found MAC: %s\n", mac);
		return POSRULE_OK;
	}
	PR_ERR("Unable to find MAC address for %s\n", ip);
	return POSRULE_E_NOT_FOUND;
}

int posrule_utils_get_rssi_and_interface_mac(posrule_ctx *ctx, const uint8_t mac[6], int32_t *rssi, int *index)
{
	// The cached lists are tried first, and the driver is only asked on a miss, so this path does
	// not cache a MAC twice.
	int idx = posrule_utils_get_ifidx_from_mac(ctx, mac);
	if (idx < 0 && posrule_utils_check_assoclist(ctx, mac, &idx) <= 0)
		idx = -1;
	if (idx < 0) {
		PR_ERR("Unable to find interface of MAC " MACF "\n", MACA(mac));
		return POSRULE_E_NOT_FOUND;
	}
	*index = idx;
	char ifname[POSRULE_IFNAME_LEN + 1];
	copy_text(ifname, sizeof ifname, ctx->ifaces[idx]->ifname, POSRULE_IFNAME_LEN);
	// The request carries the MAC at offset 4. The answer is read as a 32-bit value from offset 0
	// and put into host order by drv32.
	uint8_t buf[12] = {0};
	std::memcpy(buf + 4, mac, 6);
	if (wl_ioctl(ifname, WLC_GET_RSSI, buf, sizeof buf) < 0) {
		PR_ERR("Unable to get RSSI of " MACF " on %s\n", MACA(mac), ifname);
		return POSRULE_E_IOVAR;
	}
	*rssi = static_cast<int32_t>(drv32(load32(buf)));
	PR_INFO("Found RSSI of %d for " MACF "\n", static_cast<int>(*rssi), MACA(mac));
	return POSRULE_OK;
}

int posrule_utils_get_band_and_rssi_ip(posrule_ctx *ctx, uint32_t ipv4_be, int32_t *rssi, uint64_t *frequency)
{
	*rssi = 0;
	*frequency = 0;
	// Chain: IP text, ARP row, MAC octets, interface and RSSI, band, frequency. *rssi can already
	// be set when the frequency lookup fails.
	struct in_addr a;
	a.s_addr = ipv4_be;
	char ip[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, ip, sizeof ip);
	PR_INFO("Getting MAC of %s\n", ip);
	char mac_text[18];
	int rc = posrule_utils_get_mac_from_ip(ip, mac_text, sizeof mac_text);
	if (rc != POSRULE_OK)
		return rc;
	PR_INFO("IP address %s has MAC of %s\n", ip, mac_text);
	uint8_t mac[6];
	rc = posrule_utils_mac_str_to_octet(mac_text, mac, sizeof mac);
	if (rc != POSRULE_OK)
		return rc;
	PR_INFO("Converted MAC: " MACF "\n", MACA(mac));
	int idx = -1;
	rc = posrule_utils_get_rssi_and_interface_mac(ctx, mac, rssi, &idx);
	if (rc != POSRULE_OK)
		return rc;
	*frequency = posrule_utils_band_to_freq(ctx->ifaces[idx]->band);
	if (*frequency == 0)
		return POSRULE_E_GENERAL;
	return POSRULE_OK;
}

double posrule_utils_rssi_to_distance(const posrule_rf_params *rf, int32_t rssi, uint64_t frequency,
				      uint8_t margin_flag, uint8_t indoor)
{
	// margin_flag picks 5.0 or 18.3, and a larger margin lowers loss and so the distance. Example:
	// tx 20, gains and losses 0, rssi -45 and margin 5.0 give loss 20 + 45 - 5 = 60.
	const double margin = MARGIN_DB[margin_flag ? 1 : 0];
	const double loss = static_cast<double>(rf->tx_power_db) + static_cast<double>(rf->gain_a_db) +
			    static_cast<double>(rf->gain_b_db) - static_cast<double>(rssi) - margin -
			    static_cast<double>(rf->loss_a_db) - static_cast<double>(rf->loss_b_db);
	PR_INFO("Prop loss = %f\n", loss);
	double lf = 0, l5 = 0;
	bool found = false;
	for (const auto &row : loss_table) {
		if (row.freq == frequency) {
			lf = row.log_f;
			l5 = row.loss_5m;
			found = true;
			break;
		}
	}
	if (!found) {
		lf = std::log10(static_cast<double>(frequency));
		l5 = 20.0 * lf + LOG_5M_X20 - FREE_SPACE_DB;
	}
	PR_INFO("Prop loss at 5 m = %f\n", l5);
	double d;
	// Continuing at 2450000000: outdoors, d = 10^(3 - 9.38916608 + 7.3775), about 9.74. Indoors,
	// 60 > 54.21, so d = 10^((60 - 187.78 + 24.46 + 147.55) / 55), about 6.37. At loss equal to l5
	// both formulas give 5.0, so the switch has no jump.
	if (indoor && loss > l5)
		d = std::pow(10.0, (loss - 20.0 * lf + LOG_5M_X35 + FREE_SPACE_DB) / INDOOR_SLOPE);
	else
		d = std::pow(10.0, loss / 20.0 - lf + FREE_SPACE_EXP);
	PR_INFO("Estimated distance = %f\n", d);
	return d;
}

int posrule_update_uncertainty(posrule_ctx *ctx, posrule_md_payload *payload)
{
	int32_t rssi = 0;
	uint64_t freq = 0;
	int rc = posrule_utils_get_band_and_rssi_ip(ctx, payload->client_ipv4, &rssi, &freq);
	if (rc != POSRULE_OK) {
		PR_ERR("Unable to get distance from RSSI\n");
		return rc;
	}
	posrule_utils_post_location_data(payload, rssi, freq);
	double d1 = 0, d2 = 0;
	// At -50 or above no distance is added. Below it, d1 (5.0 margin) widens both axes and d2
	// (18.3 margin) the vertical, so d2 never exceeds d1.
	if (rssi < -50) {
		d1 = posrule_utils_rssi_to_distance(ctx->rf, rssi, freq, 0, ctx->indoor);
		d2 = posrule_utils_rssi_to_distance(ctx->rf, rssi, freq, 1, ctx->indoor);
	} else {
		PR_INFO("Strong signal, not adding rssi distance\n");
	}
	posrule_location &l = payload->location;
	l.major_axis += d1;
	l.minor_axis += d1;
	l.vertical_uncertainty += d2;
	char model[POSRULE_MD_TEXT_LEN + 1];
	copy_text(model, sizeof model, payload->model, POSRULE_MD_TEXT_LEN);
	// An empty model returns an error after the RSSI widening above has already been added to
	// payload->location.
	if (!model[0]) {
		PR_ERR("Unknown phone model, not updating uncertainty\n");
		return POSRULE_E_GENERAL;
	}
	// A case-sensitive substring match: any model text containing "iPhone" takes the smaller
	// horizontal widening.
	if (std::strstr(model, "iPhone")) {
		l.major_axis += 10.0;
		l.minor_axis += 10.0;
		l.vertical_uncertainty += 10.0;
	} else {
		l.major_axis += 14.0;
		l.minor_axis += 14.0;
		l.vertical_uncertainty += 10.0;
	}
	PR_INFO("Updated major/minor axis: %f\n", l.major_axis);
	PR_INFO("Updated vertical: %f\n", l.vertical_uncertainty);
	return POSRULE_OK;
}

int posrule_utils_get_ant_gain(const char *ifname)
{
	uint8_t buf[2] = {0, 0};
	if (wl_iovar_get(ifname, "antgain", buf, sizeof buf) < 0) {
		PR_ERR("Unable to get antenna gain of %s\n", ifname);
		return POSRULE_E_GENERAL;
	}
	// Only the first byte is returned as the gain; the second is only logged.
	PR_INFO("Antenna gain: %x %x\n", buf[0], buf[1]);
	return buf[0];
}

int posrule_utils_get_antennas(const char *ifname, int32_t *tx_chains, int32_t *rx_chains)
{
	int v = 0;
	if (wl_iovar_getint(ifname, "txchain", &v) < 0) {
		PR_ERR("Unable to get txchains for %s\n", ifname);
		return POSRULE_E_IOVAR;
	}
	*tx_chains = static_cast<int32_t>(drv32(static_cast<uint32_t>(v)));
	if (wl_iovar_getint(ifname, "rxchain", &v) < 0) {
		PR_ERR("Unable to get rxchains for %s\n", ifname);
		return POSRULE_E_IOVAR;
	}
	*rx_chains = static_cast<int32_t>(drv32(static_cast<uint32_t>(v)));
	return POSRULE_OK;
}

int posrule_utils_get_txpwr(const char *ifname, double *dbm)
{
	uint16_t cs = 0;
	if (wl_iovar_get(ifname, "chanspec", &cs, sizeof cs) < 0) {
		PR_ERR("Unable to get chanspec for %s\n", ifname);
		return POSRULE_E_IOVAR;
	}
	cs = drv16(cs);
	PR_INFO("%s on channel: 0x%04x\n", ifname, cs);
	uint8_t param[12];
	// The request is version 1, length 12, count 1 and a zero word, each in driver order.
	const uint16_t pver = drv16(1), plen = drv16(12);
	const uint32_t pcount = drv32(1), pzero = 0;
	std::memcpy(param, &pver, 2);
	std::memcpy(param + 2, &plen, 2);
	std::memcpy(param + 4, &pcount, 4);
	std::memcpy(param + 8, &pzero, 4);
	std::unique_ptr<uint8_t[]> res(new (std::nothrow) uint8_t[TXPWR_BUF_LEN]());
	if (!res)
		return POSRULE_E_NOMEM;
	if (wl_iovar_getbuf(ifname, "chanspec_txpwr_max", param, sizeof param, res.get(), TXPWR_BUF_LEN) < 0) {
		PR_ERR("Unable to get chanspe_txpwr_max for %s\n", ifname);
		return POSRULE_E_IOVAR;
	}
	// The reply is read as a 16-bit version at 0, length at 2 and count at 4, with 4-byte entries
	// from offset 8. Each entry has its chanspec at 0 and a power byte at 2.
	const uint16_t version = drv16(load16(res.get()));
	const uint16_t length = drv16(load16(res.get() + 2));
	uint32_t count = drv16(load16(res.get() + 4));
	if (version != 1) {
		PR_ERR("Failed version check, received %u, expected %u\n", version, 1u);
		return POSRULE_E_IOVAR;
	}
	if (count == 0) {
		PR_ERR("Failed count check, received %u, expected at least 1\n", count);
		return POSRULE_E_IOVAR;
	}
	// A short length is only logged. The count is still used, clipped to TXPWR_MAX so entries stay
	// inside res: 8 + 4 x 4094 = 16384.
	if (length < (count + 2) * 4)
		PR_INFO("Failed length check, received %u, expected %u for count of %u\n", length, (count + 2) * 4,
			count);
	if (count > TXPWR_MAX)
		count = TXPWR_MAX;
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *e = res.get() + 8 + 4 * i;
		if (drv16(load16(e)) != cs)
			continue;
		// The power byte is signed and counted in quarters: 0x50 gives 20.0, and 0xF8 gives -2.0.
		PR_INFO("Found matching chanspec 0x%04x\n", cs);
		*dbm = static_cast<int8_t>(e[2]) * 0.25;
		PR_INFO("%s has a max transmit power of %f\n", ifname, *dbm);
		return POSRULE_OK;
	}
	PR_ERR("Could not find 0x%04x in chanspecs\n", cs);
	return POSRULE_E_IOVAR;
}

} // extern "C"
