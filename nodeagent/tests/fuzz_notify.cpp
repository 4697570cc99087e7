// The decrypted text of a master's notification and the configuration it
// carries: the notify type, the version test, the service lists of the
// sections and the band lookups that read the configuration's members.
#include <cstddef>
#include <cstdint>
#include <json-c/json.h>
#include <string>

#include "cm_bandunit.h"
#include "cm_cfgapply.h"
#include "cm_dwbfilter.h"
#include "cm_notify.h"
#include "nvram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	const char *z = text.c_str(); // as the handler sees it: up to the first NUL
	cm_getNotifyType(z);
	cm_haveFeatureList(z);
	cm_plainActionList(text);
	std::string script;
	cm_appendActions(script, text);
	json_object *cfg = json_tokener_parse(z);
	if (cfg) {
		nvram_set("wl_ifnames", "eth4 eth5 eth6");
		nvram_set("wl0_nband", "2");
		nvram_set("wl1_nband", "1");
		nvram_set("wl2_nband", "4");
		nvram_set("wl2.1_ifname", "wl2.1");
		for (int n = -1; n < 5; ++n)
			get_unit_by_cap_band(cfg, n, 0, n & 1);
		Is_dwb_para(cfg, "wlc1_", "wlc1_ssid");
		char list[65] = "wl0.1 wl1.1 wl2.1";
		remove_dwb_ifname_from_list(cfg, list, sizeof(list));
		json_object_put(cfg);
	}
	return 0;
}
