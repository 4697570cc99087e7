// The mesh SDN module: maps the mesh's SDN profiles, guest networks and VLAN
// and MLO rule lists onto this node's Wi-Fi virtual interfaces, keeps the
// interface-allocation file and builds and reads capability objects.
//
// Every function here is exported from the agent with C linkage (the list
// is nodeagent/sdn/cm_sdn.dynlist). Functions that produce text take an
// output buffer and its length, clear the buffer first and return it, or
// NULL when the result is empty or an argument is missing; a list that does
// not fit keeps the whole words that do. Nothing here commits the settings
// store or asks for a service restart.
#ifndef NODEAGENT_CM_SDN_H
#define NODEAGENT_CM_SDN_H

#include <json-c/json.h>
#include <stdint.h>

#include "sdn_rule.h"

#define APG_IFNAMES_USED_JFFS "/jffs/.sys/confluo/apg_ifnames_used.json"
#define APG_IFNAMES_USED_TMP "/tmp/apg_ifnames_used.json"
#define SDN_CONFLUO_DIR "/jffs/.sys/confluo/"

// One {index, VLAN id} pair of get_vlanid_by_idx.
typedef struct sdn_vid_pair {
	int32_t index;
	int32_t vid;
} sdn_vid_pair;

extern "C" {

/* ---- Profiles and node lists ---- */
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

/* ---- Capability objects and readers ---- */
json_object *gen_wifi_band_cap(json_object *obj);
json_object *gen_lan_port_cap(json_object *obj);
json_object *gen_wan_port_cap(json_object *obj);
char *get_wificap_ifnames(const char *mac, int band, int type, char *out, int len, int use_prefix);
char *get_wificap_ifnames_2(const char *mac, int band, int type, char *out, int len, int use_prefix);
char *get_wificap_all_ifnames(const char *mac, int type, char *out, int len, int use_prefix);
char *get_wificap_ifname_from_wlprefix(const char *mac, const char *prefix, char *out, int len);
int get_wifi_band_by_ifname(const char *mac, const char *ifname);
int check_apg_vif_type(json_object *cap26, int band, int subunit, int type_mask);
int get_apg_vif_type(json_object *cap26, int band, int subunit);
int get_apg_vif_status(json_object *cap26, int band, int subunit, int *out);
char *get_lancap_ifname_from_portindex(const char *mac, int port_index, char *out, int len);
char *get_lanport_cap_ifname(json_object *capability, const char *label, char *out, int len);
char *match_lanports_from_dutlist(const char *mac, json_object *capability, int apg_index, char *out, int len);
char *get_availabel_sdn_idx_cap(const char *mac, char *out, int size);
int get_max_mtlan(const char *mac);
int is_sdn_supported(const char *mac);
int is_sdn_supported_2(const char *mac);
int is_wifi7_supported(const char *mac);
int is_mlo_supported(const char *mac);
int is_mlo_bh_fh_supported(const char *mac);
int is_mlo_bh_fh_supported_2(const char *mac);
int get_mlo_band(const char *mac);

/* ---- Interface-allocation file and free-interface search ---- */
int update_apg_ifnames_used(int action, const char *mac, int vid, int sdn_idx, int band, const char *prefix,
			    int persistent);
char *get_used_vid_by_dut_mac(const char *mac, char *out, int len);
char *get_ifnames_used_by_sdn_vid(const char *mac, int vid, int sdn_idx, char *out, int len);
int get_sdn_vid_by_ifname_used(const char *mac, const char *prefix);
char *get_ifname_used_by_band(const char *mac, int vid, int sdn_idx, int band, char *out, int len);
int num_of_vif_used(const char *mac, int band);
char *match_wifiband_from_dutlist(const char *mac, int index, char *out, int len, int kind);
int sync_apg_ifnames_to_jffs(void);
void get_apg_ifnames_used_filename(char *buf, int size);
int unlink_apg_ifnames_in_tmp(void);
int check_apg_ifnames_used_dir(const char *path);
char *get_unused_ifnames_by_dut(const char *mac, int band, char *out, int len);
char *get_unused_ifnames_by_dut_2(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut_2(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut_sunit(const char *mac, int band, char *out, int len, int subunit);
char *get_unused_ifname_by_dut_sunit_2(const char *mac, int band, char *out, int len, int subunit);
int check_unused_ifname_match_subunit(const char *mac, int band, int subunit);
int check_unused_ifname_match_subunit_2(const char *mac, int band, int subunit);
int get_unused_subunit_by_band(const char *mac, int band);
int get_unused_subunit_by_band_2(const char *mac, int band);
int num_of_no_used_vif_from_wificap(const char *mac, int band);

/* ---- Availability checks and rule lists ---- */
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

/* ---- Guest-network interfaces ---- */
char *get_wgn_ifnames(int unit, int unused, char *out, int len);
char *get_wgn_ifnames_by_band(const char *mac, int band, char *out, int len);
char *get_wgn_all_ifnames(const char *mac, char *out, int len);
char *get_wgn_vlan_rl(const char *ifnames, char *out, int len);
char *create_wgn_vlan_rl(const char *mac, char *out, int len);
int is_wgn_auth_mode_supported(const char *mode);
int get_wifi_band_for_wgn(const char *mac);
char *max_of_mssid_ifnames(int unit, char *out, int len);
int is_wl_if(const char *ifname);

/* ---- Applying the profiles to the Wi-Fi units ---- */
int sync_apgx_to_wlunit(json_object *cfg);
int apmx_apgx_to_wlxy(void);
int _sync_apgx_to_wlunit(int persistent, json_object *cfg);
int sync_apm_mbh_to_wlunit(void *unused);
int update_fh_smart_connect_x(int *out);
int save_cfg_param_to_json(json_object *cfg, const char *name);

} // extern "C"

// Which copy of the allocation file the readers open: 1 the persistent copy
// (the start value), 0 the temporary one. The entry points set it.
int sdn_ifnames_file_selector();
void sdn_set_ifnames_file_selector(int value);

#endif
