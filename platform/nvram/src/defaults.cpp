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
	// Guest VLAN rules, "<enabled>vid>prio>2.4 GHz part>further radios"
	// (4 characters per radio; a part above 0 is the subunit of the
	// radio's guest interface): one rule each for the 2.4 GHz, the 5 GHz,
	// the first and the second 6 GHz radio.
	NVRAM_DEFAULT("vlan_rulelist", "<1>501>0>0001>0000<1>502>0>0000>0001"
				       "<1>503>0>0000>00000001<1>504>0>0000>000000000001"),

	{ nullptr, nullptr, 0, 0, 0, nullptr }
};
