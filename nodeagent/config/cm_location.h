// The master's location code taken over on the node.
#ifndef NODEAGENT_CM_LOCATION_H
#define NODEAGENT_CM_LOCATION_H

#include <json-c/json.h>
#include <string>

// Longest location code the node takes (the board's code table holds
// 8-byte texts).
constexpr size_t CM_LOCATION_CODE_MAX = 7;

// Records the master's "cfg_location_code" and makes it the node's own
// location_code when the board allows it. location_change: 0 unchanged,
// 1 cfg_location_code changed, 2 location_code changed too (a reboot is
// due); left alone when the configuration carries no code.
void cm_Set_location_code(json_object *cfgRoot, int *location_change);
std::string cm_getMappedLocationCode(const std::string &code);

#endif
