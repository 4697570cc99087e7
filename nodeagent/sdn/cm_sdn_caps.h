// Capability objects of this node (Wi-Fi bands, LAN and WAN ports) and the
// readers of any node's capability: its virtual interfaces by band and type,
// its LAN ports, its SDN indexes and its features.
#ifndef NODEAGENT_CM_SDN_CAPS_H
#define NODEAGENT_CM_SDN_CAPS_H

#include <json-c/json.h>

extern "C" {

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
char *get_availabel_sdn_idx_cap(const char *mac, char *out, int size);
int get_max_mtlan(const char *mac);
int is_sdn_supported(const char *mac);
int is_sdn_supported_2(const char *mac);
int is_wifi7_supported(const char *mac);
int is_mlo_supported(const char *mac);
int is_mlo_bh_fh_supported(const char *mac);
int is_mlo_bh_fh_supported_2(const char *mac);
int get_mlo_band(const char *mac);

} // extern "C"

#endif
