// The NIC record: one network interface of a device (one MAC with its
// addresses), or one observation on its way into the client store; and the
// process's NIC list. The list has no lock of its own: every list operation
// runs under the client store's lock held by its caller.
#ifndef DEXA_CLIENTS_NIC_H
#define DEXA_CLIENTS_NIC_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "clients/attr.h"

struct nic_record {
  cJSON *attrs;  // the attribute object
};

// The largest observation the client store takes (its attributes printed
// as JSON): real ones, a UPnP description or a host's mDNS services
// included, stay within a few KiB; a larger one is refused.
constexpr size_t NIC_OBS_MAX_BYTES = 16384;
// The services (TXT records by service name) a NIC gathers over merges are
// kept within ATTR_LIST_MAX names and this size, the oldest giving way.
constexpr size_t NIC_SRVS_MAX_BYTES = 16384;
// The length of j printed unformatted (SIZE_MAX when it cannot be printed).
size_t json_printed_size(const cJSON *j);

// The NIC attribute table (36 rows and the end row).
extern const attr_row nic_attr_table[];

nic_record *nic_record_new();
void nic_record_free(nic_record *r);

int nic_attr_set(nic_record *r, const char *key, const attr_value *v, int flags);
int nic_attr_get(const nic_record *r, const char *key, attr_value *out);

int nic_set_num(nic_record *r, const char *key, int32_t value, int flags);
int nic_set_str(nic_record *r, const char *key, const char *value, int flags);
int nic_set_array(nic_record *r, const char *key, const cJSON *value, int flags);
int nic_set_object(nic_record *r, const char *key, const cJSON *value, int flags);
// INT_MIN when absent or not a number.
int nic_get_num(const nic_record *r, const char *key);
// New copies the caller frees (free / cJSON_Delete), or null.
char *nic_get_str(const nic_record *r, const char *key);
cJSON *nic_get_array(const nic_record *r, const char *key);
cJSON *nic_get_object(const nic_record *r, const char *key);

// 1 and the score (>= 80) when incoming matches stored; else 0 and 0. A
// match needs the MAC or an address; shared names only raise its score.
int nic_match_score(const nic_record *stored, const nic_record *incoming, int *score);
// Merges source (incoming) into target (stored). 0, or -1 for null.
int nic_merge(nic_record *target, const nic_record *source);
// 1 when both carry valid, different MAC texts.
int nic_mac_changed(const nic_record *stored, const nic_record *incoming);

// The NIC list.
void nics_expire_status();
int nics_init();
void nics_release();
int nics_count();
int nics_iterate(int (*fn)(nic_record *r, void *arg), void *arg);
// Takes the record over; gives it the next id when it has no positive one.
int nics_add(nic_record *r);
int nics_delete(int id);
void nics_delete_all();
int nics_merge_by_id(int id, nic_record *r);
nic_record *nics_get(int id);
int nics_best_match(const nic_record *incoming, int *score);
// The first NIC (in list order) with one of the addresses; -1 when none.
int nics_find(const char *mac, const char *ip, const char *ip6);
// The ids of every NIC with one of the addresses, in list order. May throw
// std::bad_alloc.
std::vector<int> nics_find_all(const char *mac, const char *ip, const char *ip6);
cJSON *nics_to_json();
int nics_dump(FILE *out);
cJSON *nics_save();
int nics_load(const cJSON *obj);
int nics_id_seq();
// The order of last sight: nics_add puts a NIC last (seen now), nics_touch
// moves the NIC of that id there (0, or -1 when there is none), and
// nics_least_recent answers the id of the NIC seen least recently other
// than except_id (-1 when there is none).
int nics_touch(int id);
int nics_least_recent(int except_id);
// The same among the NICs for which pass(rec, arg) is true.
int nics_least_recent_if(int except_id, bool (*pass)(const nic_record *rec, void *arg),
                         void *arg);

#endif
