// Attribute records: open-ended JSON attribute objects read and written
// through a per-kind table of keys with typed setters and getters. Slotted
// attributes carry three masks ("_lm" locked, "_wm" weak, "_fm" forced; bit n
// for slot n) so that a weak source cannot overwrite what a stronger one
// stated.
#ifndef DEXA_CLIENTS_ATTR_H
#define DEXA_CLIENTS_ATTR_H

#include <cstdint>

#include <cjson/cJSON.h>

enum attr_type : int {
  ATTR_EMPTY = 0,
  ATTR_NUM = 1,
  ATTR_STR = 2,
  ATTR_OBJ = 3,
  ATTR_ARR = 4,
};

// A typed value. Values from getters belong to the caller (free them with
// attr_value_clear); setters copy what they are given.
struct attr_value {
  int type;
  int32_t num;
  char *str;
  cJSON *json;
};

// Flags of a write: force, lock, and the weak form (low three bits == 4).
constexpr int ATTR_FORCE = 1;
constexpr int ATTR_LOCK = 2;
constexpr int ATTR_WEAK = 4;

using attr_setter = int (*)(cJSON *obj, const char *key, const attr_value *v, int flags);
using attr_getter = int (*)(const cJSON *obj, const char *key, attr_value *out);

// One table row; a table ends with a row whose key is null.
struct attr_row {
  const char *key;
  attr_setter set;
  attr_getter get;
  int slot;  // -1: no source slot; else 0..5
};

// The accessor family.
int attr_set_num(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_set_str(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_set_obj(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_set_arr(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_set_unique_str(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_set_ports(cJSON *obj, const char *key, const attr_value *v, int flags);
// The host-name lists ("hn"): as attr_set_unique_str, keeping only the
// ATTR_NAMES_MAX most recently added names (the oldest go first). A client
// that sends a new DHCP name each time would otherwise grow its record, and
// the cost of every name comparison with it, without end; real devices show
// a handful of names (DHCP, mDNS, UPnP, user-set), so 16 keeps all of them.
constexpr int ATTR_NAMES_MAX = 16;
// Every other list of a record is bounded too, since outside input feeds
// it: texts (device types, OUI vendors, service names) and the MACs and
// merged ids of a host keep their ATTR_LIST_MAX latest, port lists their
// ATTR_PORTS_MAX latest (enough for a match on ports alone, which needs
// HOST_PORTS_ALONE_MATCH; real devices open a few dozen at most).
constexpr int ATTR_LIST_MAX = 32;
constexpr int ATTR_PORTS_MAX = 128;
// Cuts the array member key of obj to its max latest elements: the first
// are the oldest, or with newest_first the last are.
void attr_list_trim(cJSON *obj, const char *key, int max, bool newest_first);
int attr_set_names(cJSON *obj, const char *key, const attr_value *v, int flags);
int attr_get_num(const cJSON *obj, const char *key, attr_value *out);
int attr_get_str(const cJSON *obj, const char *key, attr_value *out);
int attr_get_obj(const cJSON *obj, const char *key, attr_value *out);
int attr_get_arr(const cJSON *obj, const char *key, attr_value *out);

// The row of key (compared ignoring case), or null.
const attr_row *attr_find(const attr_row *table, const char *key);

// Writes key through its row with the mask rules. 0 (also when the write is
// refused by a lock or a weak write finds the attribute present), or -1 for
// null arguments, an unknown key or a failed setter. The masks change only
// when the value was written.
int attr_set(const attr_row *table, cJSON *obj, const char *key, const attr_value *v, int flags);
// Reads key through its row. 0 and the value, or -1.
int attr_get(const attr_row *table, const cJSON *obj, const char *key, attr_value *out);

void attr_value_clear(attr_value *v);

// Value builders (no copies: the caller keeps ownership of what it passes).
attr_value attr_num(int32_t n);
attr_value attr_str(const char *s);
attr_value attr_json(cJSON *j);  // type 3 for an object, 4 for an array, else 0

#endif
