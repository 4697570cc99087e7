// Fronthaul and compatible-network interface prefixes of the Wi-Fi units,
// the blank trimmer, and the capabilities other mesh nodes announced.
//
// Simulated from settings: "wl<u>_fh_prefix" (the unit's fronthaul prefix,
// as "wl0.1"), "wl<u>_compat_prefix" (the prefix of its compatible
// network) and "cfg_cap_<cap>_<MAC>" (the capability mask a node announced,
// MAC in upper case with ':', the mask decimal or 0x hexadecimal).
#include "shared.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvram.h"

namespace {

int copy_setting(const std::string &key, char *buf, int len)
{
	if (!buf || len <= 0)
		return 0;
	buf[0] = 0;
	const char *v = nvram_get(key.c_str());
	if (!v || !*v)
		return 0;
	std::snprintf(buf, static_cast<size_t>(len), "%s", v);
	return 1;
}

} // namespace

extern "C" int get_fh_if_prefix_by_unit(int unit, char *buf, int len)
{
	return copy_setting("wl" + std::to_string(unit) + "_fh_prefix", buf, len);
}

extern "C" int get_compatible_network(int unit, char *buf, int len)
{
	return copy_setting("wl" + std::to_string(unit) + "_compat_prefix", buf, len);
}

extern "C" char *trim_space(char *text)
{
	if (!text)
		return text;
	size_t start = 0, end = std::strlen(text);
	while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
		++start;
	while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
		--end;
	std::memmove(text, text + start, end - start);
	text[end - start] = 0;
	return text;
}

extern "C" int cal_space(const char *text)
{
	int words = 0;
	for (const char *p = text; p && *p;) {
		while (*p && std::isspace(static_cast<unsigned char>(*p)))
			++p;
		if (!*p)
			break;
		++words;
		while (*p && !std::isspace(static_cast<unsigned char>(*p)))
			++p;
	}
	return words;
}

extern "C" int cm_isCapSupported(const char *mac, int cap, unsigned bit)
{
	if (!mac || !*mac)
		return 0;
	std::string key = "cfg_cap_" + std::to_string(cap) + "_";
	for (const char *p = mac; *p; ++p)
		key += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
	const char *v = nvram_get(key.c_str());
	if (!v || !*v)
		return 0;
	return (std::strtoul(v, nullptr, 0) & bit) ? 1 : 0;
}
