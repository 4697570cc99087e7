// The router's factory defaults. nvram_default_get answers from this table;
// the store itself starts empty and never copies defaults into the live
// values, so an unset key stays unset.
//
// Add one row per key whose default the system relies on, with
// NVRAM_DEFAULT(name, value), or NVRAM_DEFAULT_ENCODED(name, value) for a key
// whose value is stored encoded (pw_enc). Keep the NULL row last.
#include <cstddef>

#include "nvram.h"

static_assert(sizeof(void *) != 4 || sizeof(nvram_tuple) == 20,
	      "a defaults row is 20 bytes on the router");
static_assert(sizeof(void *) != 4 || offsetof(nvram_tuple, flag) == 14,
	      "the flag word is bytes 14 and 15 of a row on the router");

struct nvram_tuple router_defaults[] = {
	// Run mode: 1 router, 2 repeater, 3 access point.
	NVRAM_DEFAULT("sw_mode", "1"),
	// Seconds between onboarding rounds of the mesh node agent.
	NVRAM_DEFAULT("cfg_report_newob", "5"),
	// Failed identification requests before discovery starts over.
	NVRAM_DEFAULT("newob_req_max_fail_count", "3"),
	// Seconds the agent's timer scheduler sleeps between rounds.
	NVRAM_DEFAULT("cfg_dswt", "2"),

	{ nullptr, nullptr, 0, 0, 0, nullptr }
};
