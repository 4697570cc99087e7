// SDN profiles and their node lists: the text of a profile field for a band,
// the VLAN id of a profile, the nodes, bands and LAN ports a profile names
// and the profiles a node takes part in by role.
#ifndef NODEAGENT_CM_SDN_PROFILES_H
#define NODEAGENT_CM_SDN_PROFILES_H

#include <json-c/json.h>
#include <stdint.h>

#include "sdn_rule.h"

// One {index, VLAN id} pair of get_vlanid_by_idx.
typedef struct sdn_vid_pair {
	int32_t index;
	int32_t vid;
} sdn_vid_pair;

extern "C" {

char *get_apg_value(const sdn_profile_record *record, int band, const char *name, char *buf, int size);
int get_vlanid_by_idx(int index, const sdn_vid_pair *pairs, int n);
int get_vid_from_vlan_rl(int apg_index);
dut_list_entry *get_apg_dut_list_info(dut_list_entry *entries, int *count, int apg_index);
int get_apg_wifiband(const char *mac, int apg_index);
// A per-thread 32-byte buffer that the thread's next call overwrites.
char *get_apg_lanport(const char *mac, int apg_index);
int num_of_wifi_band(const char *mac, int band);
int get_apm_apg_indexs_by_role(const char *mac, int flags, char *apm_list, int apm_len, char *apg_list,
			       int apg_len);
char *match_lanports_from_dutlist(const char *mac, json_object *capability, int apg_index, char *out, int len);

} // extern "C"

#endif
