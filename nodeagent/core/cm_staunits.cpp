/*
 * Lists the station-side Wi-Fi units in use with their bands from nvram, names those bands, and
 * prints the br0 MAC in a unit's repeater form.
 */
#include "cm_staunits.h"

#include <cstdio>
#include <sstream>

#include "cm_brutils.h"
#include "cm_context.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

std::vector<cm_staUnit> cm_usedStaUnits()
{
	std::vector<cm_staUnit> out;
	const std::string list = nvram_get_or_empty("wl_ifnames");
	// Only the first 63 characters are split, and every word takes a unit number even when it is
	// skipped: "eth1 eth2 eth3" with eth2 rejected gives units 0 and 2.
	std::istringstream in(list.substr(0, 63));
	std::string word;
	for (int unit = 0; in >> word; ++unit) {
		if (skip_wl_unit(unit))
			continue;
		char key[48];
		// The use flag is looked up by band index, not by unit number.
		std::snprintf(key, sizeof(key), "trel_wlc%d_use", get_wlc_bandindex_by_unit(unit));
		if (nvram_get_int(key) == 0)
			continue;
		std::snprintf(key, sizeof(key), "wl%d_nband", unit);
		out.push_back({unit, nvram_get_int(key)});
	}
	return out;
}

const char *cm_staBandSuffix(int nband)
{
	switch (nband) {
	case 2: return "2g";
	case 1: return "5g";
	case 4: return "6g";
	default: return nullptr;
	}
}

std::string cm_trafficMac(int unit)
{
	unsigned char mac[6];
	if (!ether_atoe(cm_ctx.brMac, mac))
		return std::string();
	wl_psr_mrpt_hwaddr(unit, mac);
	char text[18];
	std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
		      mac[4], mac[5]);
	return text;
}
