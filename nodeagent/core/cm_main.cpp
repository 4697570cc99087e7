// nodeagent: the mesh node agent. No command line; everything comes from
// the settings store.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include "cm_agent.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"
#include "trel.h"

int main(int argc, char *argv[])
{
	// A peer that goes away must never kill the agent through a write.
	signal(SIGPIPE, SIG_IGN);

	if (!(getTrelSupportMode() & TREL_SUPPORT_RE)) {
		CM_LOG("not support RE\n");
		return -1;
	}
	const int mode = cm_runMode();
	if (mode == 2) {
		CM_LOG("not support repeater mode, exit...\n");
		return -1;
	}
	const bool reMode = cm_meshNodeMode();
	if (!reMode && mode == 3) {
		if (nvram_get_int("cfg_recount") == 0) {
			CM_LOG("not support ap mode, exit...\n");
			return -1;
		}
	} else if (mode == 1 && nvram_get_int("x_Setting") == 1 && nvram_get_int("cfg_recount") == 0) {
		CM_LOG("not support x_Setting=1 router mode, exit...\n");
		return -1;
	}

	cm_resetContext(&cm_ctx);
	cm_stopOldInstance();
	sleep(1);
	nvram_set_int("cfg_maxlevel", -1);
	nvram_set_int("cfg_level", -1);
	update_band_type();

	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid > 0)
		return 0;

	pthread_attr_init(&cm_threadAttr);
	pthread_attr_setstacksize(&cm_threadAttr, CM_THREAD_STACK);
	cm_task(&cm_ctx);
	CM_LOG("exit daemon!\n");
	// Other threads may still be finishing an exchange: end without running
	// the library destructors under them.
	std::fflush(nullptr);
	_exit(0);
}
