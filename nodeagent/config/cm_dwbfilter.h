// Keeps the dedicated Wi-Fi backhaul's own settings apart from the ordinary
// Wi-Fi settings that the master synchronises.
#ifndef NODEAGENT_CM_DWBFILTER_H
#define NODEAGENT_CM_DWBFILTER_H

#include <json-c/json.h>

// 1 when key (prefix followed by a parameter) belongs to the backhaul and
// must not be written by the configuration apply; may set dwb_band.
int Is_dwb_para(json_object *config, const char *prefix, const char *key);
// Takes the backhaul interface out of a blank-separated list held in a
// buffer of size bytes.
void remove_dwb_ifname_from_list(json_object *config, char *ifnames, int size);
int is_dwb_enabled();
const char *get_param_alias(const char *name);

#endif
