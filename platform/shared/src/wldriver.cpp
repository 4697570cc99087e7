// The Wi-Fi units' radios, asked through the driver of each unit's
// interface ("wl<u>_ifname").
#include "shared.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "nvram.h"
#include "wl.h"

namespace {

// Empty when the setting is unset; every caller treats empty as "no such unit".
std::string unit_ifname(int unit)
{
	const char *v = nvram_get(("wl" + std::to_string(unit) + "_ifname").c_str());
	return v ? v : "";
}

// Decodes four bytes as little-endian whatever the host byte order, since the driver replies are
// read through it.
uint32_t le32(const unsigned char *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}

// The band bits of the unit's radio, -1 when its band cannot be read.
int band_bits(const std::string &ifname)
{
	unsigned char buf[4] = {0};
	if (wl_ioctl(ifname.c_str(), WLC_GET_BAND, buf, sizeof(buf)) < 0)
		return -1;
	// Maps the driver's band codes (1 for 5 GHz, 2 for 2.4 GHz, 4 for 6 GHz) to chanspec band
	// bits.
	switch (le32(buf)) {
	case 1: return WL_CHANSPEC_BAND_5G;
	case 2: return WL_CHANSPEC_BAND_2G;
	case 4: return WL_CHANSPEC_BAND_6G;
	default: return -1;
	}
}

} // namespace

extern "C" int get_control_channel(int unit, int *channel, int *bw, int *nctrlsb)
{
	// All three outputs are written even on failure, as zeros. rc becomes 0 only for a valid
	// chanspec.
	int ch = 0, width = 0, sb = 0, rc = -1;
	unsigned char buf[64] = {0};
	const std::string ifname = unit_ifname(unit);
	if (!ifname.empty() && wl_iovar_getbuf(ifname.c_str(), "chanspec", nullptr, 0, buf, sizeof(buf)) >= 0) {
		const chanspec_t cs = static_cast<chanspec_t>(le32(buf));
		if (wf_chspec_valid(cs)) {
			ch = static_cast<int>(wf_chspec_ctlchan(cs));
			width = static_cast<int>(wf_chspec_bw(cs));
			sb = static_cast<int>(wf_chspec_sb(cs));
			rc = 0;
		}
	}
	if (channel)
		*channel = ch;
	if (bw)
		*bw = width;
	if (nctrlsb)
		*nctrlsb = sb;
	return rc;
}

extern "C" int sync_control_channel(int unit, int channel, int bw, int nctrlsb)
{
	const std::string ifname = unit_ifname(unit);
	const int band = ifname.empty() ? -1 : band_bits(ifname);
	if (band < 0 || channel <= 0 || channel > 255 || bw <= 0)
		return -1;
	const auto c = static_cast<unsigned>(channel), w = static_cast<unsigned>(bw);
	const auto b = static_cast<chanspec_t>(band);
	chanspec_t cs = 0;
	// For 40 MHz outside 2.4 GHz, sideband 0 is tried first and sideband 1 is used when that
	// yields 0. Otherwise nctrlsb 1 selects sideband 1 only for 40 or 320 MHz; channel 6 at 40 MHz
	// on 2.4 GHz with nctrlsb 1 uses sideband 1.
	if (w == 40 && band != WL_CHANSPEC_BAND_2G)
		cs = wf_create_chspec(c, w, 0, b) ? wf_create_chspec(c, w, 0, b) : wf_create_chspec(c, w, 1, b);
	else
		cs = wf_create_chspec(c, w, (w == 40 || w == 320) && nctrlsb == 1 ? 1 : 0, b);
	if (!cs)
		return -1;
	return wl_iovar_setint(ifname.c_str(), "chanspec", cs) < 0 ? -1 : 0;
}

extern "C" int wl_get_bw_cap(int unit, int *mask)
{
	const std::string ifname = unit_ifname(unit);
	const int band = ifname.empty() ? -1 : band_bits(ifname);
	if (!mask || band < 0)
		return -1;
	// The driver's band number: 1 5 GHz, 2 2.4 GHz, 4 6 GHz.
	const unsigned char code = band == WL_CHANSPEC_BAND_5G ? 1 : band == WL_CHANSPEC_BAND_6G ? 4 : 2;
	// The band code goes in the low byte of a little-endian 32-bit parameter.
	unsigned char param[4] = {code, 0, 0, 0};
	unsigned char buf[64] = {0};
	if (wl_iovar_getbuf(ifname.c_str(), "bw_cap", param, sizeof(param), buf, sizeof(buf)) < 0)
		return -1;
	*mask = static_cast<int>(le32(buf));
	return 0;
}

extern "C" int get_psta_status(int unit)
{
	int v = 0;
	const std::string ifname = unit_ifname(unit);
	// A missing unit or a failed read gives 0, the same as a status of 0.
	if (ifname.empty() || wl_iovar_getint(ifname.c_str(), "psta_status", &v) < 0)
		return 0;
	return v;
}

extern "C" int wl_cap(int unit, const char *cap)
{
	const std::string ifname = unit_ifname(unit);
	char buf[512] = {0};
	// Passing one byte less than the buffer keeps a final NUL for the word scan, and cap must
	// equal a whole space-separated word.
	if (!cap || !*cap || ifname.empty() || wl_iovar_getbuf(ifname.c_str(), "cap", nullptr, 0, buf, sizeof(buf) - 1) < 0)
		return 0;
	std::istringstream in(buf);
	std::string w;
	while (in >> w)
		if (w == cap)
			return 1;
	return 0;
}
