// Wi-Fi unit names, station band indexes and the backhaul parameter list,
// simulated from the node's settings (the units' radios are asked in
// wldriver.cpp).
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nvram.h"
#include "shared.h"

namespace {

// Empty for an unset setting.
std::string setting(const std::string &key)
{
	const char *v = nvram_get(key.c_str());
	return v ? v : "";
}

int nband_of(int unit)
{
	const std::string v = setting("wl" + std::to_string(unit) + "_nband");
	// -1 only when unset or empty; a non-numeric value gives 0 through atoi.
	return v.empty() ? -1 : std::atoi(v.c_str());
}

// A decimal number of 1 to 3 digits taking all of text.
bool small_number(const std::string &text, int *out)
{
	if (text.empty() || text.size() > 3)
		return false;
	for (char c : text)
		if (c < '0' || c > '9')
			return false;
	*out = std::atoi(text.c_str());
	return true;
}

} // namespace

// 2.4 GHz gives 0, the first 5 GHz unit 1 and any later 5 GHz unit 2. A 6 GHz unit gives 3 when
// two or more 5 GHz units exist, otherwise 2. For example, nbands 2,1,1,4 give indexes 0, 1, 2, 3,
// while nbands 2,1,4 give 0, 1, 2.
extern "C" int get_wlc_bandindex_by_unit(int unit)
{
	const int n = num_of_wl_if();
	if (unit < 0 || unit >= n)
		return -1;
	const int band = nband_of(unit);
	int fivesBefore = 0, fives = 0;
	for (int u = 0; u < n; ++u)
		if (nband_of(u) == 1) {
			++fives;
			if (u < unit)
				++fivesBefore;
		}
	switch (band) {
	case 2:
		return 0;
	case 1:
		return fivesBefore == 0 ? 1 : 2;
	case 4:
		return fives >= 2 ? 3 : 2;
	default:
		return -1;
	}
}

extern "C" int get_ifname_unit(const char *name, int *unit, int *subunit)
{
	if (!name || !*name)
		return -1;
	int u = -1, s = -1;
	const std::string text(name);
	// Names of the form wl<u> or wl<u>.<s> with 1 to 3 digits each are parsed without settings.
	// "wl0.2" gives unit 0 and subunit 2, and "wl1" gives subunit -1. Any other name falls through
	// to the scan.
	if (text.compare(0, 2, "wl") == 0) {
		const std::string rest = text.substr(2);
		const size_t dot = rest.find('.');
		if (dot == std::string::npos ? small_number(rest, &u)
					     : small_number(rest.substr(0, dot), &u) &&
						       small_number(rest.substr(dot + 1), &s)) {
			if (unit)
				*unit = u;
			if (subunit)
				*subunit = s;
			return 0;
		}
	}
	const int n = num_of_wl_if();
	for (u = 0; u < n; ++u) {
		// Subunit -1 checks wl<u>_ifname; 0 to 15 check wl<u>.<s>_ifname. The first exact match
		// wins.
		for (s = -1; s < 16; ++s) {
			const std::string key = "wl" + std::to_string(u) +
						(s < 0 ? "" : "." + std::to_string(s)) + "_ifname";
			const std::string v = setting(key);
			if (!v.empty() && v == text) {
				if (unit)
					*unit = u;
				if (subunit)
					*subunit = s;
				return 0;
			}
		}
	}
	return -1;
}

// Null-terminated, so readers stop at the null entry.
extern "C" const char *const connect_param_mapping_list[] = {
	"ssid", "auth_mode_x", "crypto", "wpa_psk", "wep_x", "key", "key1", "key2", "key3", "key4",
	"closed", "bss_enabled", nullptr,
};

// Rebuilds the list without any word equal to word, joining the rest with single spaces and
// truncating to size. For example, "a b  a c" without "a" becomes "b c".
extern "C" void remove_from_list(const char *word, char *list, int size)
{
	if (!word || !*word || !list || size <= 0)
		return;
	std::istringstream in(std::string(list, strnlen(list, static_cast<size_t>(size))));
	std::string w, out;
	while (in >> w) {
		if (w == word)
			continue;
		if (!out.empty())
			out += ' ';
		out += w;
	}
	std::snprintf(list, static_cast<size_t>(size), "%s", out.c_str());
}

// 1 only for wl<digits>, optionally .<digits>, followed by _ssid or _closed. "wl0.1_ssid" gives 1,
// while "wl_ssid" and "wl0_ssid2" give 0.
extern "C" int check_skip_param(const char *key)
{
	if (!key || std::strncmp(key, "wl", 2) != 0)
		return 0;
	const char *p = key + 2;
	if (!std::isdigit(static_cast<unsigned char>(*p)))
		return 0;
	while (std::isdigit(static_cast<unsigned char>(*p)))
		++p;
	if (*p == '.') {
		++p;
		if (!std::isdigit(static_cast<unsigned char>(*p)))
			return 0;
		while (std::isdigit(static_cast<unsigned char>(*p)))
			++p;
	}
	if (*p != '_')
		return 0;
	++p;
	return std::strcmp(p, "ssid") == 0 || std::strcmp(p, "closed") == 0 ? 1 : 0;
}

namespace {

// Terminated by the entry whose texts are null.
const tcode_location_s g_tcode_location_fixture[] = {
	{101, "US", "US/01", {}}, {101, "CA", "CA/01", {}}, {101, "XX", "XX/01", {}},
	{102, "EU", "EU/01", {}}, {102, "UK", "UK/01", {}}, {-1, "AA", "AA/01", {}},
	{0, nullptr, nullptr, {}},
};

} // namespace

// Declared with C linkage in shared.h.
const tcode_location_s *tcode_location_list = g_tcode_location_fixture;
