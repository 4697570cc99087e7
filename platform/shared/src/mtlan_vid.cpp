// The multi-LAN entry of a VLAN id, simulated from the setting
// "mtlan_vid_<vid>" (the SDN index of that VLAN's one entry).
#include "shared.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvram.h"

extern "C" int get_mtlan_by_vid(int vid, void *table, int *count)
{
	if (count)
		*count = 0;
	if (!table || !count || vid < 0)
		return 0;
	const char *v = nvram_get(("mtlan_vid_" + std::to_string(vid)).c_str());
	if (!v || !*v)
		return 0;
	char *end = nullptr;
	const long idx = std::strtol(v, &end, 10);
	if (*end || idx < 0 || idx > 0xffff)
		return 0;
	auto *e = static_cast<unsigned char *>(table);
	const int32_t fields[3] = {1, vid, static_cast<int32_t>(idx)};
	std::memcpy(e, fields, sizeof(fields));
	*count = 1;
	return 1;
}
