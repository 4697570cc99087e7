/*
 * Maps band kinds, and the master's band indexes, to local Wi-Fi unit numbers using each unit's
 * nband setting from NVRAM. get_unit_by_cap_band first turns a master index into a band kind. With
 * version 1 it reads the kind from the config's SUBFT_BASIC_BAND_<n> value; otherwise it uses the
 * index's position. get_unit_by_band_kind then scans units in order, skips those that skip_wl_unit
 * rejects, and returns the first match, or -1 when none matches.
 */
#include "cm_bandunit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Model families whose master numbers its third band as 6 GHz.
const char *const kSixGhzFamilies[] = {"KV-BE96", "KV-BE98", "KV-AXE95"};

// The unit's wl<unit>_nband setting as the scan compares it: 2 matches kind 0, 1 matches the 5 GHz
// kinds and 4 matches the 6 GHz kinds.
int nband(int unit)
{
	const std::string key = "wl" + std::to_string(unit) + "_nband";
	return nvram_get_int(key.c_str());
}

// The unit's control channel: the low byte of the driver's chanspec; -1
// when it cannot be read.
int control_channel(int unit)
{
	uint16_t cs = 0;
	const std::string key = "wl" + std::to_string(unit) + "_ifname";
	// A zero low byte is also treated as unreadable, so callers can treat any channel above 0 as
	// valid. For example, chanspec 0xd024 gives channel 0x24, which is 36.
	if (get_ifname_chanspec(nvram_get_or_empty(key.c_str()), &cs) != 0 || (cs & 0xff) == 0)
		return -1;
	return cs & 0xff;
}

bool six_ghz_node()
{
	const int t = nvram_get_int("band_type");
	// A band_type of 3, 4 or 5 counts as a node with a 6 GHz radio.
	return t >= 3 && t <= 5;
}

bool master_in_family()
{
	const char *m = nvram_get("trel_cap_modelname");
	if (!m || !*m)
		return false;
	for (const char *f : kSixGhzFamilies)
		if (std::strcmp(f, m) == 0)
			return true;
	return false;
}

} // namespace

int get_unit_by_band_kind(int kind)
{
	// Both radio counts are taken once, before the scan; they decide how the low and high halves
	// are split.
	const int fives = num_of_5g_if();
	const int sixes = get_bandnum_by_nband(4);
	for (int u = 0; u < num_of_wl_if(); ++u) {
		if (skip_wl_unit(u))
			continue;
		const int b = nband(u);
		switch (kind) {
		case 0:
			if (b == 2)
				return u;
			break;
		case 1:
			if (b == 1)
				return u;
			break;
		case 2:
		case 3:
			if (b != 1)
				break;
			// With one 5 GHz radio, both the low and high kinds map to it. With two, the split is
			// at channel 99: channel 36 gives kind 2 and channel 149 gives kind 3. With three or
			// more, kinds 2 and 3 find no unit.
			if (fives == 1)
				return u;
			if (fives == 2) {
				const int ch = control_channel(u);
				if (ch > 0 && (kind == 2 ? ch <= 99 : ch > 99))
					return u;
			}
			break;
		case 6:
			if (b == 4)
				return u;
			break;
		case 7:
		case 8:
			// A single 6 GHz radio serves both halves; of two, the one
			// whose channel lies in the half asked for.
			if (b == 4 && (sixes == 1 || (sixes == 2 && get_type_by_channel(u, 4) == kind - 6)))
				return u;
			break;
		default:
			break;
		}
	}
	return -1;
}

int get_unit_by_cap_band(json_object *config, int n, int, int bandindexVersion)
{
	// Above version 1, the master's index is already the local unit number.
	if (bandindexVersion > 1)
		return n;
	const int fives = num_of_5g_if();
	int kind = -1;
	// The config value is used only when the config is given and the key is present; otherwise
	// control falls through to the positional mapping below.
	if (bandindexVersion == 1) {
		char key[48];
		std::snprintf(key, sizeof(key), "SUBFT_BASIC_BAND_%d", n);
		json_object *sub = nullptr;
		if (config && json_object_object_get_ex(config, key, &sub)) {
			switch (json_object_get_int(sub)) {
			case 0:
				kind = 0;
				break;
			case 1:
			case 2:
				// With at most one 5 GHz radio, any 5 GHz unit serves; with two or more, the low
				// half is asked for.
				kind = fives <= 1 ? 1 : 2;
				break;
			case 3:
				// Two or more 5 GHz radios give the high half. One radio on a band_type above 2
				// gives the 6 GHz unit. Any other case returns unit 2 directly, without a scan.
				if (fives >= 2)
					kind = 3;
				else if (fives == 1 && nvram_get_int("band_type") > 2)
					kind = 6;
				else
					return 2;
				break;
			case 4:
				if (!six_ghz_node())
					return n;
				kind = 6;
				break;
			default:
				return n;
			}
			return get_unit_by_band_kind(kind);
		}
	}
	// Positional mapping: 0 is 2.4 GHz and 1 is 5 GHz low. Index 2 is 6 GHz when the master's
	// model is in the listed families and either the version is 0 or this node has 6 GHz;
	// otherwise it is 5 GHz high. Index 3 is 6 GHz, and larger indexes are returned unchanged.
	switch (n) {
	case 0:
		kind = 0;
		break;
	case 1:
		kind = 2;
		break;
	case 2:
		kind = master_in_family() && (bandindexVersion < 1 || six_ghz_node()) ? 6 : 3;
		break;
	case 3:
		kind = 6;
		break;
	default:
		return n;
	}
	return get_unit_by_band_kind(kind);
}
