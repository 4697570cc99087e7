// The daemon's configuration record: built-in defaults, the command line
// (arg.cpp) and the INI file, read once at start-up. Every part of the
// daemon reads its settings through config_get().
#ifndef DEXA_UTILS_CONF_H
#define DEXA_UTILS_CONF_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr int DEXA_WAN_MAX = 4;
constexpr size_t DEXA_WAN_NAME_SIZE = 64;
constexpr int DEXA_LOG_LEVEL_MIN = 0;
constexpr int DEXA_LOG_LEVEL_MAX = 7;
// Built-in bounds of the client store. A home LAN rarely has more than a
// few hundred devices; phones that change their MAC per network or per day
// leave old NICs behind under one host, so NICs get twice the room. A new
// device (a NIC with its host and their index entries) takes about 12 KiB
// (seen under a flood of imports), so a full store takes some 10 MB, and
// under 25 MB with every list of every record full: little on a router of
// 256 to 512 MB.
constexpr int DEXA_MAX_NICS = 1024;
constexpr int DEXA_MAX_HOSTS = 512;

// Option flags: which fields the command line set (protects them from the
// INI file where noted).
enum : uint8_t {
  OPT_INI = 1,        // -c
  OPT_CLILIST = 2,    // -C (protected)
  OPT_FOREGROUND = 4, // -F (protected)
  OPT_DEBUG = 8,      // -d (protected)
  OPT_TEST = 16,      // -T
  OPT_RECORD = 32,    // -R
  OPT_WRITE_LOG = 64, // -l (protected)
};

struct dexa_config {
  char work_dir[128];
  char ini_path[256];
  char bin_dir[128];
  char run_dir[128];
  char tmp_dir[128];
  char share_dir[128];
  uint32_t ctl_port;
  int32_t keep_cli;
  char clilist_file[256];
  int32_t write_log;
  int32_t daemon;
  int32_t test_mode;
  int32_t record_mode;
  int32_t debug_level;
  int32_t wan_count;
  char wan[DEXA_WAN_MAX][DEXA_WAN_NAME_SIZE];
  uint8_t lan_auto;
  char lan[512];
  int32_t filter_wan;
  int32_t clis_modify_interval;
  int32_t nics_expired_time;
  // Bounds of the client store (dexa:max_nics, dexa:max_hosts): at the
  // bound the NIC or host seen least recently gives way to a new one.
  int32_t max_nics;
  int32_t max_hosts;
  char hostor_path[256];
  int32_t hostor_check_interval;
  int32_t hostor_renew_interval;
  int32_t hostor_exec_timeout;
  char keel_mac_cache_path[256];
  char keel_mac_ctrl_path[256];
  int32_t keel_check_interval;
  char mqtt_broker_addr[256];
  int32_t mqtt_broker_port;
  int32_t mdns_max_rows;
  int32_t mdns_scan_interval;
  int32_t mdns_read_interval;
  int32_t mdns_clean_interval;
  int32_t upnp_port;
  int32_t upnp_scan_interval;
  int32_t upnp_sync_interval;
  int32_t upnp_clean_interval;
  int32_t upnp_timeout;
  uint8_t opt_flags;
  // Address the control server listens on (dexa:ctl_addr); the loopback
  // address unless widened on purpose.
  char ctl_addr[64];
  // Limits of the control server: connections at once
  // (dexa:ctl_max_conns), seconds a request may take to arrive whole
  // (dexa:ctl_request_timeout) and seconds a connection may stay idle
  // (dexa:ctl_idle_timeout).
  int32_t ctl_max_conns;
  int32_t ctl_request_timeout;
  int32_t ctl_idle_timeout;
};

// The process-wide record.
dexa_config *config_get();

// Zeroes the record and writes the built-in defaults.
void config_set_defaults();

// Applies the INI file at path. 0, or -1 for a null/empty path or a file
// iniparser cannot load.
int config_read(const char *path);
// Searches the default locations and applies the first readable file.
// 0, or -1 when none is found or the one found cannot be loaded.
int config_read_default();
// The candidate paths of the default search, in order.
std::vector<std::string> config_default_paths();

// Returns when the record is complete; otherwise logs and exits with 1.
void config_validate();

// Replaces the WAN list from comma-separated names. 0, or -1 for a null or
// empty text. Names beyond DEXA_WAN_MAX are dropped with a warning.
int config_set_wan(const char *text);
// A copy of the WAN names (the list may change on the control thread).
std::vector<std::string> config_wan_names();

// The filter-WAN flag, which the control thread may change.
int config_set_filter_wan(int flag);
int config_filter_wan();

// 0..7: stores the level, sets the logger's level, 0. Otherwise logs and 1.
int set_debuglevel(int level);

// Prints the configuration text to out (null: stdout).
void config_dump(FILE *out);

#endif
