// The host record: one client device, the union of what its NICs revealed,
// with its device category and OS family; the duplicate test and merge of
// two hosts; and the process's host list. The list has no lock of its own:
// every operation runs under the client store's lock held by its caller.
#ifndef DEXA_CLIENTS_HOST_H
#define DEXA_CLIENTS_HOST_H

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clients/attr.h"

// What the duplicate test and the search for a NIC's host read of a host,
// kept in the record between changes.
struct host_match_keys {
  // The host name of the device's DHCP lease ("dhn"; empty: none): the only
  // name that joins (see host_match_score).
  std::string dhn;
  bool dhn_generic = false;
  int devcat = INT_MIN;       // INT_MIN: absent
  int osfamily = INT_MIN;
  bool has_m = false;
  std::vector<std::string> macs;
  std::vector<std::array<uint8_t, 6>> mac_bytes;  // of the valid MAC texts
  bool has_ports = false;  // an array with at least one element
  std::vector<int> ports;  // its positive numbers, ascending
  std::string duid;        // empty: none
  int id = INT_MIN;        // "id" (INT_MIN: absent)
  // One bit per lower-cased lease name, MAC text, positive port and duid:
  // two hosts whose bits do not meet share none of them and cannot match.
  uint64_t sig = 0;
  // The same over the lower-cased lease name and over the MAC bytes alone,
  // for the search of a NIC's host.
  uint64_t name_sig = 0;
  uint64_t mac_sig = 0;
};

// The bit of a lower-cased name, of a MAC text and of six MAC bytes.
uint64_t host_sig_name(const char *name);
uint64_t host_sig_text(const char *text);
uint64_t host_sig_mac(const uint8_t *mac);

struct host_entry;

struct host_record {
  cJSON *attrs;                     // the attribute object
  host_match_keys *keys = nullptr;  // what the duplicate test reads, kept
                                    // by the client store between changes
  host_entry *entry = nullptr;      // its place in the host list and its
                                    // indexes (null: not in the list)
};

// The host attribute table (33 rows and the end row).
extern const attr_row host_attr_table[];

// Device categories ("devcat", position in "_dcs").
enum host_devcat : int {
  DEVCAT_OTHER = 0, DEVCAT_TV_STB, DEVCAT_MFP, DEVCAT_SMART_HOME, DEVCAT_SECURITY,
  DEVCAT_NETWORK, DEVCAT_NAS, DEVCAT_PC, DEVCAT_MOBILE, DEVCAT_ENTERTAINMENT, DEVCAT_AUDIO,
  DEVCAT_CAMERA, DEVCAT_HEALTH, DEVCAT_TRANSPORT, DEVCAT_INDUSTRIAL, DEVCAT_TABLET,
  DEVCAT_EBOOK, DEVCAT_UPS, DEVCAT_VIDEO_CONF, DEVCAT_DISPLAYER, DEVCAT_WEARABLE,
  DEVCAT_N
};
// OS families ("osfamily", position in "_ofs").
enum host_osfamily : int {
  OSF_OTHER = 0, OSF_WINDOWS, OSF_LINUX, OSF_MACOS, OSF_BSD, OSF_UNIX, OSF_ANDROID, OSF_IOS,
  OSF_HARMONY, OSF_CHROME, OSF_BLACKBERRY, OSF_RTOS, OSF_BEOS, OSF_OS2,
  OSF_N
};

// Shared MACs two records of one device of a category may have before the
// match is taken as certain.
extern const int expected_mac_counts[DEVCAT_N];

host_record *host_record_new();
void host_record_free(host_record *r);

int host_attr_set(host_record *r, const char *key, const attr_value *v, int flags);
int host_attr_get(const host_record *r, const char *key, attr_value *out);

// Computes and stores "devcat", "osfamily", "_dcs" and "_ofs".
void host_classify(host_record *r);
// The category and family scores host_classify would store.
void host_scores(const host_record *r, int32_t dcs[DEVCAT_N], int32_t ofs[OSF_N]);
// 1 and the score (> 79) when a and b describe the same device; else 0 and 0.
// A name is evidence only when the router leased both hosts' devices under
// it (both "dhn" the same, ignoring case): the names a host announces or
// is given by its traffic ("hn") are its own claims, which any LAN host can
// make about any device, and join nothing.
int host_match_score(const host_record *a, const host_record *b, int *score);
// host_match_score over the keys kept in the records (made when missing),
// for the client store's duplicate search under its write lock. The keys of
// a record are dropped by host_attr_set, host_classify and host_merge; code
// that writes attrs directly calls host_keys_drop.
int host_match_score_kept(host_record *a, host_record *b, int *score);
void host_keys_drop(host_record *r);
// The record's kept keys, made when missing; null when out of memory.
const host_match_keys *host_keys(host_record *r);
// Folds source into target and reclassifies target. 0, or -1 for null.
int host_merge(host_record *target, const host_record *source);

// The host list.
int hosts_init();
void hosts_release();
int hosts_count();
int hosts_iterate(int (*fn)(host_record *h, void *arg), void *arg);
// Takes the record over; gives it the next id when it has no positive one.
// An id given by the caller that is past the sequence moves the sequence up
// to it, so that no later host gets an id already in use.
int hosts_add(host_record *r);
int hosts_delete(int id);
int hosts_delete_all();
// Unlinks and frees exactly this record of the list: 0, or -1 when it is
// not in the list.
int hosts_delete_record(host_record *r);
int hosts_update(int id, host_record *r);
host_record *hosts_get(int id);
int hosts_best_match(const host_record *r, int *score);

// The host list keeps indexes of its hosts' kept match keys: id, lease
// name ("dhn", lower case), MAC text, MAC bytes and duid, and the set of hosts with
// enough ports for ports alone to make a match. A host whose keys were
// dropped is filed again at the next search. Each search answers hosts in
// list order and -1 (out empty) when the indexes cannot be kept (out of
// memory): the caller then walks the list.
//
// Every host other than r that host_match_score_kept could find matching r:
// it shares a lease name, a MAC text or a duid with r, or both have as many ports
// as a match on ports alone needs.
int hosts_match_candidates(host_record *r, std::vector<host_record *> *out);
// Every host whose lease name is one of the names (any case) or that holds
// the MAC (null: none).
int hosts_nic_candidates(const std::vector<std::string> &names, const uint8_t *mac,
                         std::vector<host_record *> *out);
// Every host whose "id" is id (JSON_NUM_ABSENT: those without one).
int hosts_with_id(int id, std::vector<host_record *> *out);
// The host's place in list order: a later host has a larger number. 0 for a
// record that is not in the list.
uint64_t hosts_position(const host_record *r);
// Positive ports a host needs before ports it shares with another can make a
// match on their own (see host_match_score).
constexpr size_t HOST_PORTS_ALONE_MATCH = 51;
cJSON *hosts_to_json();
int hosts_dump(FILE *out);
cJSON *hosts_save();
int hosts_load(const cJSON *obj);
int32_t hosts_id_seq();
// Rises whenever hosts change other than through the setters (load, update,
// release), so that the client store knows when to check every pair.
uint32_t hosts_generation();
// The order of last sight: hosts_add puts a host last (seen now),
// hosts_touch moves a host of the list there (0, or -1 when it is not in
// the list), and hosts_least_recent answers the host seen least recently
// other than except (null when there is none).
int hosts_touch(host_record *r);
host_record *hosts_least_recent(const host_record *except);
// The same among the hosts for which pass(host, arg) is true.
host_record *hosts_least_recent_if(const host_record *except,
                                   bool (*pass)(const host_record *host, void *arg), void *arg);

#endif
