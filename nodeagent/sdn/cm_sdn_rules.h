// Whether a node can take an SDN index, VLAN id or subnet, the filtering of
// rule lists by that, and the rule lists built for a node.
#ifndef NODEAGENT_CM_SDN_RULES_H
#define NODEAGENT_CM_SDN_RULES_H

#include <json-c/json.h>

extern "C" {

int is_availabel_sdn_idx(const char *mac, int sdn_index);
int is_availabel_sdn_vid(const char *mac, int vid);
int is_availabel_subnet_idx(const char *mac, int subnet_index);
int chk_subnet_rl(const char *mac, const char *rules, char *out, int len);
int chk_vlan_rl(const char *mac, const char *rules, char *out, int len);
int chk_sdn_rl(const char *mac, const char *rules, char *out, int len);
int chk_vlan_trunk_rl(const char *mac, const char *rules, char *out, int len);
int chk_ap_lanif_rl(const char *mac, const char *rules, char *out, int len);
int chk_ap_wifi_rl(const char *mac, const char *rules, char *out, int len, char *removed, int removed_len);
char *create_vlan_trunk_rulelist(const char *mac, json_object *capability, char *out, int len);
char *create_ap_wifi_rl(const char *mac, char *out, int len);
char *create_ap_lanif_rl(const char *mac, json_object *capability, char *out, int len);
char *create_mlo_rl(const char *mac, char *out, int len);

} // extern "C"

#endif
