// Module keel: brings the acceleration framework up and down in its fixed
// order (support modules, keel_service, keel.ko, flowlogk, keellogd, pktor,
// hostor, settings, application ids, signature databases) and reports
// whether it runs.
#ifndef KEELCTL_MODULES_KEEL_H
#define KEELCTL_MODULES_KEEL_H

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

// The module's options, zeroed at each run.
struct keel_start_record {
  int qos = 0;
  int qoe = 0;
  int iam = 0;
  int cs = 0;
  const char *wan = nullptr;
  const char *lan = nullptr;
  const char *hw_wan = nullptr;
  const char *hw_lan = nullptr;
  const char *qoe_profile = nullptr;
  const char *log_file = nullptr;
  const char *skbmark = nullptr;
  std::string keel_xdb, mal_xdb, app_xdb, keel_xr, app_id, keel_sock, keellogd_sock;
  int max_conn_count = 0;
  int max_cache_size = 0;
  int log_level = 0;
  int given_count = 0;
  int given = 0;  // 1 --max-conn-count, 2 --max-cache-size
};

enum { KEEL_GIVEN_CONN = 1, KEEL_GIVEN_CACHE = 2 };

// The application-id table read from app.id.
struct appid_table {
  int max_id = 0;
  int count = 0;
  int current = 0;
  std::vector<uint8_t> category = std::vector<uint8_t>(65536, 0);
  void clear() {
    max_id = count = current = 0;
    category.assign(65536, 0);
  }
};

// Fills the table from the file; 4 when it cannot be opened, else 0.
int appid_load(appid_table *table, const char *path);
// The same over a text already read.
void appid_parse(appid_table *table, const std::string &text);
// Clears a table, loads the file and writes "set-appid-c6y ID CAT" to the
// control file for every id with a category, in id order. The load's error
// or 0.
int appid_apply(const char *path, const char *control_file);

// 1 when the text is a list of interface names (letters, digits and "_.-@:",
// 1 to 15 each) separated by one comma or blank, or empty; else 0. Only
// such lists go into keel.ko's parameters and keel_service's arguments: a
// quote, "=" or a stray blank would let a value add parameters of its own.
// A list with blanks is handed to keel.ko quoted, as one value.
int keel_iflist_valid(const char *text);

int keel_start(keel_start_record *rec);
int keel_stop();
int keel_status(cJSON **out);
// What keel get reads of the running core, from the files of keel_dir
// (/proc/keel): "s" 1, "spid", "wan" and "lan" (malnet_up, malnet_dw) and
// "settings" (conn_max's leading number, fc_ctrl's "maxb" in MiB) replace
// those of doc. KEELCTL_OK, or KEELCTL_NO_MEMORY.
int keel_status_readings(cJSON *doc, const char *keel_dir);
int keel_insmod_core(const keel_start_record &rec);
int keel_start_service(const keel_start_record &rec);
int keel_set_conn_max(int n);
int keel_set_cache_size(int mib);

int keel_on(int argc, char **argv, cJSON **out);
int keel_off(int argc, char **argv, cJSON **out);
int keel_get(int argc, char **argv, cJSON **out);
int keel_set(int argc, char **argv, cJSON **out);

// The record of the current run (for tests).
keel_start_record &keel_current_record();

int mod_keel_main(int argc, char **argv, cJSON **out);

#endif
