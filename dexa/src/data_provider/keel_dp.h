// The keel MAC-table provider and the MQTT provider: the keel core's client
// table, read from its /proc files page by page on a period, and the three
// MQTT topics on which the keel core publishes changes. Both turn the keel
// core's entries into DHCP records, NIC events and user-agent lines for the
// data handlers. The connect notifier asks the keel core to publish its
// tables once more.
#ifndef DEXA_DATA_PROVIDER_KEEL_DP_H
#define DEXA_DATA_PROVIDER_KEEL_DP_H

#include <cjson/cJSON.h>

// Pages of one table at most, and attempts per page.
constexpr int KEEL_PAGES_MAX = 1024;
constexpr int KEEL_PAGE_ATTEMPTS = 5;
// One page file is read up to this size.
constexpr size_t KEEL_PAGE_MAX = 4u * 1024u * 1024u;

// The paging of a whole table holds two exclusive locks (the keel core's
// one paging cursor is shared by every reader: dexa's routine, its MQTT
// thread and lanprobe): a mutex of the process, and the file KEEL_LOCK_NAME
// of mode 0600 in KEEL_LOCK_DIR, a folder only root may write, so that no
// other user can take it (where that file cannot be used, the mutex alone).
// A reader that finds the file held tries again every KEEL_LOCK_STEP_MS;
// one that finds either lock held for KEEL_LOCK_WAIT_MS does not read this
// time (null).
constexpr const char *KEEL_LOCK_DIR = "/var/run";
constexpr const char *KEEL_LOCK_NAME = "keel_mac_table.lock";
constexpr int KEEL_LOCK_STEP_MS = 10;
constexpr int KEEL_LOCK_WAIT_MS = 10000;

int keeldp_init();
void keeldp_deinit();
int keeldp_trigger();
// The whole table, newest first, duplicates removed (free with
// cJSON_Delete); null when it cannot be read or is empty. The removal looks
// each entry's addresses and MAC up among those kept: O(n log n).
cJSON *keeldp_read_table();
// Notes the DHCP leases of such a table (its entries with DHCP data and a
// MAC text) as leases read together (lan_known_leases): those first seen
// in it share one rank (lan_known_age), and they are the router's current
// table (lan_known_table); the number of entries noted.
int keeldp_note_leases(const cJSON *table);
// Tries that found the table's locks held by another reader, since the
// start (tests).
int keeldp_lock_waits();
// Look-ups of an address or MAC made by the duplicate removal since the
// start, at most three per entry (tests).
long keeldp_dedup_probes();
// The folder of the lock (tests; null: KEEL_LOCK_DIR).
void keeldp_set_lock_dir(const char *dir);
void _keel_sync_routine_fn(void *arg);

int mqttdp_init();
void mqttdp_deinit();
void _mqtt_msg_cb(const char *topic, int topic_len, const char *payload, int payload_len);

int _regist_keel_notifier();
void _reset_keel_notifier_flag();
void _unregist_keel_notifier();

#endif
