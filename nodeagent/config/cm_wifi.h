// The agent's Wi-Fi driver queries: current chanspec and channel flags,
// parent AP, station records and lists, channel availability, SSIDs, MAC
// filter, operating class and the neighbour-report text.
#ifndef NODEAGENT_CM_WIFI_H
#define NODEAGENT_CM_WIFI_H

#include <cstdint>

#include <json-c/json.h>

// Station record of the driver (reply of "sta_info").
constexpr int CM_STA_INFO_LEN = 728;
constexpr int CM_STA_INFO_MAX_VERSION = 8;
constexpr uint32_t CM_STA_FLAG_AUTHORIZED = 0x10;
// At most this many stations in an "authe_sta_list" reply.
constexpr int CM_MAX_AUTHE_STA = 128;
// Channels of the per-channel flag table (0 to 254).
constexpr int CM_CHAN_TABLE = 255;

int wl_get_chanspec(const char *ifname, uint16_t *chanspec);
int get_ifname_chanspec(const char *ifname, uint16_t *chanspec);
int wl_get_per_chan_info(const char *ifname, int band, uint32_t *table);
int wl_get_chan_avail_info(int unit, char *buf, int size);
int chmgmt_get_chan_info(char *buf, int size);
extern "C" char *get_pap_bssid(int unit, char *buf, int len);
int get_pap_rssi(int unit);
// The station record in a per-thread buffer of CM_STA_INFO_LEN bytes;
// NULL when it cannot be read or its version is unknown.
extern "C" char *wl_sta_info(const char *ifname, const unsigned char *mac);
int wl_sta_list(char *buf, int size);
int wl_sta_rssi_list(json_object *obj);
const char *get_sta_hwaddr(int unit); // per-thread buffer
int get_wps_proc_result(int *result);
char *get_ssid(const char *ifname, char *buf, int len);
char *get_unit_ssid(int unit, char *buf, int len);
char *get_unit_ap_ssid(int unit, char *buf, int len);
void wl_set_macfilter_mode(int flag);
void wl_set_macfilter_list();
int get_eth_uplink_port_id(const char *ifname);
int wl_get_rclass(int unit, int subunit, const char *chanspecText);
int wl_get_nbr_info(char *buf, int size);

// For tests: forget the kept channel-availability text and 11ax answers.
void cm_resetWifiStateForTest();

#endif
