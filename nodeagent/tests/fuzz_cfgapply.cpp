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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "cm_agent.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_cfgfile.h"
#include "cm_notify.h"
#include "fake_nvram.h"
#include "nvram.h"

namespace {

// Creates every missing folder of an absolute path (mkdir -p).
void make_dirs(const std::string &path)
{
	for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
		mkdir(path.substr(0, at).c_str(), 0755);
	mkdir(path.c_str(), 0755);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	// Folders named on the command line that lie under /tmp (a checkout or a
	// build tree there) are held open now and bound back at their own path
	// once the fresh tmpfs covers /tmp.
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		std::perror("fuzz_cfgapply: a private mount namespace (needs root)");
		std::exit(2);
	}
	std::vector<std::pair<std::string, int>> keep;
	for (int i = 1; i < *argc; ++i) {
		const char *a = (*argv)[i];
		const char *eq = a[0] == '-' ? std::strchr(a, '=') : nullptr;
		std::string path = eq ? eq + 1 : a;
		if (path.compare(0, 5, "/tmp/") != 0)
			continue;
		struct stat st {};
		if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			path = path.substr(0, path.rfind('/'));
		if (path.size() <= 5)
			continue;
		const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			std::fprintf(stderr, "fuzz_cfgapply: %s cannot be opened\n", path.c_str());
			std::exit(2);
		}
		keep.emplace_back(path, fd);
	}
	if (mount("fuzz-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0) {
		std::perror("fuzz_cfgapply: a private /tmp (needs root)");
		std::exit(2);
	}
	for (const auto &k : keep) {
		make_dirs(k.first);
		const std::string from = "/proc/self/fd/" + std::to_string(k.second);
		if (mount(from.c_str(), k.first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			std::perror("fuzz_cfgapply: binding a folder back under /tmp");
			std::exit(2);
		}
		close(k.second);
	}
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
