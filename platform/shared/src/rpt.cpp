// The backup of the repeater settings taken before a router becomes a mesh
// node.
//
// The stand-in keeps the run-mode settings as they stood, one "name=value"
// line each (an unset setting as an empty value), in /tmp/.rpt/backup,
// replaced whole at each call. No Wi-Fi key is copied.
#include "shared.h"

#include <string>

#include "common.h"
#include "nvram.h"

extern "C" void backup_rpt_setting(void)
{
	std::string text;
	for (const char *name : {"sw_mode", "re_mode", "wlc_psta", "wlc_dpsta"}) {
		const char *v = nvram_get(name);
		text += std::string(name) + "=" + (v ? v : "") + "\n";
	}
	if (platform::make_dir("/tmp/.rpt", 0755))
		platform::replace_file("/tmp/.rpt/backup", text, 0644);
}
