// The master's channel object (channel sync) and chanspec texts. The radios
// are absent (no driver state), so every driver query fails on its own
// path; the settings store is the in-memory one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cm_agent.h"
#include "cm_chanspec.h"
#include "nvram.h"
#include "wl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "4");
	num_wl_bands = 2 + static_cast<int>(size & 1);
	cm_checkWirelessChannel(text.c_str());
	const chanspec_t c = wf_chspec_aton(text.c_str());
	char buf[WF_CHSPEC_TEXT_MAX];
	if (c && (!wf_chspec_ntoa(c, buf) || wf_chspec_aton(buf) != c))
		__builtin_trap();
	return 0;
}
