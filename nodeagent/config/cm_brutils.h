// The agent's bridge, wired-client and interface-name routines: bridge port
// numbers, wired clients from the bridges' forwarding tables, the uplink's
// link rate, SDN indexes of interfaces, fronthaul and backhaul names, SSIDs
// and MACs, the MAC-filter mode and the Ethernet interface type.
#ifndef NODEAGENT_CM_BRUTILS_H
#define NODEAGENT_CM_BRUTILS_H

#include <json-c/json.h>

// Result texts live in per-thread buffers that the thread's next call of
// the same routine overwrites.
const char *get_dwb_bssid(int bandCount, int unit, int subunit);
const char *get_fh_ap_ifname_by_unit(int unit);
extern "C" const char *get_fh_ap_ssid_by_unit(int unit);
void wl_psr_mrpt_hwaddr(int unit, unsigned char *mac);
int wl_macfilter_is_allow_mode();
extern "C" int get_type_by_ifname(const char *ifname);

const char *get_portno_by_bridge_name(const char *bridge);
const char *get_ifname_by_portno(const char *bridge, int port);
int is_re_from_wired(const char *mac);
void get_wired_client_info_by_bridge_name(const char *bridge, json_object *array, json_object *info);
void find_wired_client_list(json_object *report);
int get_wired_port_status(json_object *report);
int get_sdn_idx_by_wl_ifname(const char *ifname);
int get_sdn_idx_by_lan_ifname(const char *ifname);

// The bridge's forwarding records, at most this many per pass.
constexpr int CM_MAX_BRFORWARD = 256;
// The platform's multi-LAN records read for an SDN index.
constexpr int CM_MTLAN_ENTRY_LEN = 832;
constexpr int CM_MTLAN_MAX = 64;

#endif
