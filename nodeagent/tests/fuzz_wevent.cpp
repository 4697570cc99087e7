// The wireless event daemon's messages after their routing key: "wevent"
// texts (station events, probe requests, radar, anything else), one per
// line of the input, handled one at a time and as a run of queued messages
// (cm_weventPacketBatch), merged into /tmp/wclientlist.json, which is then
// read back as the report's payload.
//
// The target runs in a mount namespace of its own with a fresh tmpfs on
// /tmp (it needs root, as the namespace runner does), so the machine's
// /tmp is never touched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm_wevent.h"
#include "fake_nvram.h"
#include "fuzz_private_tmp.h"
#include "nvram.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_tmp(argc, argv, "fuzz_wevent");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fake_nvram_clear();
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	const std::string text(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> msgs;
	for (size_t at = 0; at <= text.size() && msgs.size() < 64;) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		// A message ends at its first NUL, as the IPC reader keeps it.
		const std::string m = text.substr(at, end - at);
		msgs.push_back(m.substr(0, m.find('\0')));
		at = end + 1;
	}
	for (const std::string &m : msgs)
		cm_weventPacketProcess(m.c_str());
	unlink(CM_WCLIENT_LIST_FILE);
	cm_weventPacketBatch(msgs);
	char buf[32736];
	cm_prepareWeventMsg(buf, sizeof(buf));
	for (const char *p : {CM_WCLIENT_LIST_FILE, "/tmp/console", "/tmp/syslog"})
		unlink(p);
	return 0;
}
