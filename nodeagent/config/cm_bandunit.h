// The node's Wi-Fi unit for a band kind, and for the master's band index.
#ifndef NODEAGENT_CM_BANDUNIT_H
#define NODEAGENT_CM_BANDUNIT_H

#include <json-c/json.h>

// Band kinds: 0 2.4 GHz, 1 5 GHz, 2 5 GHz low, 3 5 GHz high, 6 6 GHz,
// 7 6 GHz low, 8 6 GHz high.
int get_unit_by_band_kind(int kind);
// The local unit that the master's band index n stands for; the third
// argument is not used.
int get_unit_by_cap_band(json_object *config, int n, int unused, int bandindexVersion);

#endif
