// Guest-network interfaces: their names by unit and band, their VLAN rule
// lists and the bands and authentication modes a guest network can use.
#ifndef NODEAGENT_CM_SDN_GUEST_H
#define NODEAGENT_CM_SDN_GUEST_H

extern "C" {

char *get_wgn_ifnames(int unit, int unused, char *out, int len);
char *get_wgn_ifnames_by_band(const char *mac, int band, char *out, int len);
char *get_wgn_all_ifnames(const char *mac, char *out, int len);
char *get_wgn_vlan_rl(const char *ifnames, char *out, int len);
char *create_wgn_vlan_rl(const char *mac, char *out, int len);
int is_wgn_auth_mode_supported(const char *mode);
int get_wifi_band_for_wgn(const char *mac);
char *max_of_mssid_ifnames(int unit, char *out, int len);
int is_wl_if(const char *ifname);

} // extern "C"

#endif
