// The decrypted text of a master's notification, fed directly to what
// follows decryption: its notify type and that type's action (configuration,
// feedback settings, band optimisation, ...), then the configuration apply
// over the same text saved as the node's configuration file, in both steps.
//
// The apply and the service controller work under /tmp: the target runs in
// a mount namespace of its own with a fresh tmpfs there (it needs root, as
// the namespace runner does), so the machine's /tmp is never touched; corpus
// and artifact folders named under /tmp are bound back into it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_cfgfile.h"
#include "cm_notify.h"
#include "fake_nvram.h"
#include "fuzz_private_tmp.h"
#include "nvram.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_tmp(argc, argv, "fuzz_cfgapply");
	return 0;
}

namespace {

void node_settings()
{
	fake_nvram_clear();
	nvram_set("sw_mode", "1");
	nvram_set("re_mode", "1");
	nvram_set("cfg_ver", "100");
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "4");
	nvram_set("sta_ifnames", "eth4 eth5");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	node_settings();
	cm_resetChannelValForTest();
	const std::string text(reinterpret_cast<const char *>(data), size);
	const char *z = text.c_str(); // the decrypted text ends at its first NUL

	// As the notification handler does once the text is decrypted.
	const int type = cm_getNotifyType(z);
	// Types 8 to 15 drive the firmware service: they start threads, stop
	// programs by name and may restart the router (signal process 1), which
	// here would be the machine's own. They read no more of the text than
	// their own tests cover.
	if (type < 8 || type > 15)
		cm_notifyAct(type, z);
	if (type == NOTIFY_CFGACT)
		cm_applyCfgAction(1);

	// The apply whatever the type: write the settings, then run the
	// services; also with the node in router mode.
	for (const char *re : {"1", "0"}) {
		nvram_set("re_mode", re);
		cm_checkCfgInfo(z);
		cm_applyCfgAction(0);
		cm_applyCfgAction(1);
	}
	cm_removeCfgFile();
	// What the stand-ins of the controller and the log keep grows with
	// every input: start each one afresh.
	for (const char *p : {"/tmp/.rc/journal", "/tmp/console", "/tmp/syslog", "/tmp/cfg.json.tmp"})
		unlink(p);
	curState = 0;
	cfgact_pending = 0;
	cm_resetDefaultFlag = 0;
	cm_deletedByCap = 0;
	return 0;
}
