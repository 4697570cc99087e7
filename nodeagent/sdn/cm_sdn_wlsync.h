// Applying the main and APG profiles to this node's Wi-Fi units and their
// virtual interfaces, with the rule lists that follow from it.
#ifndef NODEAGENT_CM_SDN_WLSYNC_H
#define NODEAGENT_CM_SDN_WLSYNC_H

#include <json-c/json.h>

extern "C" {

int sync_apgx_to_wlunit(json_object *cfg);
int apmx_apgx_to_wlxy(void);
int _sync_apgx_to_wlunit(int persistent, json_object *cfg);
int sync_apm_mbh_to_wlunit(void *unused);
int update_fh_smart_connect_x(int *out);
int save_cfg_param_to_json(json_object *cfg, const char *name);

} // extern "C"

#endif
