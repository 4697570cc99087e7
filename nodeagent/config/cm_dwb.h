// The dedicated Wi-Fi backhaul: the master's backhaul settings taken over
// into the node's station profile and backhaul BSS, and the conversions of
// auth mode and crypto between the 6 GHz band and the others.
#ifndef NODEAGENT_CM_DWB_H
#define NODEAGENT_CM_DWB_H

#include <json-c/json.h>

// Band conversions. A band is a wl<u>_nband value (4 is 6 GHz). The result
// is the text passed in or a constant text, never a new buffer.
const char *authentication_convert_band6(const char *auth_mode, int src_nband, int dest_nband);
const char *crypto_convert_band6(const char *crypto, const char *auth_mode, int src_nband,
				 int dest_nband);
// Makes <wlc_prefix>auth_mode_x and <wlc_prefix>crypto fit the band of unit.
void chk_authentication_config(const char *wlc_prefix, int unit);

// 1 when the node has more than one radio and the configuration carries the
// master's backhaul mode and radio shape.
int Do_Setting_WiFi_Backhual_Parameter(json_object *config);
// Takes the master's backhaul settings over; change_mask (may be NULL)
// receives 1 (profile copies changed: re-optimise) and/or 2 (a backhaul
// BSS setting changed: restart the wireless service).
void Set_transDedicated_Wifi_Backhaul_Parameter(json_object *config, int *change_mask);

#endif
