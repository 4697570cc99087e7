// The attribute mechanism shared by NIC and host records.
#include "clients/attr.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>
#include <strings.h>

#include "utils/json.h"

namespace {

// The member names of the three masks, kept in the same object as the attributes they guard; bit n
// of each belongs to the row whose slot is n.
const char *const kLockMask = "_lm";
const char *const kWeakMask = "_wm";
const char *const kForceMask = "_fm";

// A mask member; absent or negative counts as 0 unless raw is asked for.
int32_t mask_of(const cJSON *obj, const char *key) {
  // A missing member or a negative number both read as no bits set, so neither can lock, weaken or
  // force a slot.
  int v = json_get_num(obj, key);
  return (v == JSON_NUM_ABSENT || v < 0) ? 0 : v;
}

int set_json_copy(cJSON *obj, const char *key, const cJSON *value) {
  // The copy is deep, so the caller keeps its own value. If json_set_item fails, the copy is
  // deleted here so it does not leak.
  cJSON *copy = cJSON_Duplicate(value, 1);
  if (copy == nullptr) return -1;
  if (json_set_item(obj, key, copy) != 0) {
    cJSON_Delete(copy);
    return -1;
  }
  return 0;
}

int get_json_copy(const cJSON *obj, const char *key, attr_value *out, bool object) {
  const cJSON *item = json_get_item(obj, key);
  // The item is checked for the requested kind before anything is copied. On a wrong kind or a
  // failed copy, out is returned unchanged.
  if (object ? !cJSON_IsObject(item) : !cJSON_IsArray(item)) return -1;
  cJSON *copy = cJSON_Duplicate(item, 1);
  if (copy == nullptr) return -1;
  // out is cleared only once the copy exists, so a failure never leaves the caller with an emptied
  // value.
  attr_value_clear(out);
  out->type = object ? ATTR_OBJ : ATTR_ARR;
  out->json = copy;
  return 0;
}

}  // namespace

int attr_set_num(cJSON *obj, const char *key, const attr_value *v, int) {
  // The setters ignore the write flags; attr_set applies the mask rules before it calls them.
  if (v == nullptr || v->type != ATTR_NUM) return -1;
  return json_set_num(obj, key, v->num);
}

int attr_set_str(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_STR || v->str == nullptr) return -1;
  return json_set_str(obj, key, v->str);
}

int attr_set_obj(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_OBJ || !cJSON_IsObject(v->json)) return -1;
  return set_json_copy(obj, key, v->json);
}

int attr_set_arr(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_ARR || !cJSON_IsArray(v->json)) return -1;
  return set_json_copy(obj, key, v->json);
}

void attr_list_trim(cJSON *obj, const char *key, int max, bool newest_first) {
  cJSON *arr = cJSON_GetObjectItem(obj, key);
  if (!cJSON_IsArray(arr)) return;
  // The array shrinks one element at a time until it holds max. For example, 35 elements and max
  // 32 give three deletions of index 0, the oldest end, or of the last index with newest_first.
  for (int n = cJSON_GetArraySize(arr); n > max; n--)
    cJSON_DeleteItemFromArray(arr, newest_first ? n - 1 : 0);
}

int attr_set_unique_str(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_STR || v->str == nullptr) return -1;
  const int r = json_array_add_unique_str(obj, key, v->str, 1);
  // The list is trimmed only after a successful add, so a refused or failed add leaves it as it
  // was.
  if (r == 0) attr_list_trim(obj, key, ATTR_LIST_MAX, false);
  return r;
}

int attr_set_names(cJSON *obj, const char *key, const attr_value *v, int flags) {
  // attr_set_unique_str has already cut the list to ATTR_LIST_MAX (32); this cuts it further to
  // ATTR_NAMES_MAX (16).
  const int r = attr_set_unique_str(obj, key, v, flags);
  if (r == 0) attr_list_trim(obj, key, ATTR_NAMES_MAX, false);
  return r;
}

int attr_set_ports(cJSON *obj, const char *key, const attr_value *v, int) {
  if (v == nullptr || v->type != ATTR_ARR || !cJSON_IsArray(v->json)) return -1;
  // The ports not in the list yet are added in the order of their first
  // appearance and only the ATTR_PORTS_MAX latest of the list stay: one
  // pass over the given array, each port looked up in a table of all 65,536
  // (a list given with every port and then one repeated costs no more than
  // its length), and of the new ports only the latest that can stay are
  // kept on the way.
  std::vector<bool> seen(65536, false);
  const cJSON *have = cJSON_GetObjectItem(obj, key);
  if (cJSON_IsArray(have)) {
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, have) {
      if (!cJSON_IsNumber(el)) continue;
      // Existing entries are marked through valueint, while new ones are read through valuedouble
      // below.
      const int n = el->valueint;  // as the list's lookups compare
      if (n >= 0 && n < 65536) seen[static_cast<size_t>(n)] = true;
    }
  }
  std::deque<int> added;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, v->json) {
    if (!cJSON_IsNumber(el)) continue;
    const double d = el->valuedouble;
    // Port numbers: 0..65535 (a negative number taken as unsigned is larger).
    if (!(d >= 0 && d < 65536)) continue;
    // A fractional value is truncated, so 80.7 counts as port 80.
    const int port = static_cast<int>(d);
    if (seen[static_cast<size_t>(port)]) continue;
    seen[static_cast<size_t>(port)] = true;
    added.push_back(port);
    // Only the newest ATTR_PORTS_MAX new ports survive. For example, 200 new ports with a maximum
    // of 128 drop the first 72 of them.
    if (added.size() > static_cast<size_t>(ATTR_PORTS_MAX)) added.pop_front();
  }
  for (int port : added)
    if (json_array_add_unique_num(obj, key, port, 0) != 0) return -1;
  // The trim then drops old ports from the front. For example, a list of 100 plus 50 new ports
  // holds 150, and the first 22 are removed.
  attr_list_trim(obj, key, ATTR_PORTS_MAX, false);
  return 0;
}

int attr_get_num(const cJSON *obj, const char *key, attr_value *out) {
  if (out == nullptr) return -1;
  int n = json_get_num(obj, key);
  // A missing number gives -1 and leaves out untouched.
  if (n == JSON_NUM_ABSENT) return -1;
  attr_value_clear(out);
  out->type = ATTR_NUM;
  out->num = n;
  return 0;
}

int attr_get_str(const cJSON *obj, const char *key, attr_value *out) {
  if (out == nullptr) return -1;
  const char *s = json_get_str(obj, key);
  if (s == nullptr) return -1;
  // The copy belongs to the caller, who frees it with attr_value_clear.
  char *copy = strdup(s);
  if (copy == nullptr) return -1;
  attr_value_clear(out);
  out->type = ATTR_STR;
  out->str = copy;
  return 0;
}

int attr_get_obj(const cJSON *obj, const char *key, attr_value *out) {
  return out ? get_json_copy(obj, key, out, true) : -1;
}

int attr_get_arr(const cJSON *obj, const char *key, attr_value *out) {
  return out ? get_json_copy(obj, key, out, false) : -1;
}

const attr_row *attr_find(const attr_row *table, const char *key) {
  if (table == nullptr || key == nullptr) return nullptr;
  // The scan runs up to the row with a null key. The first case-insensitive match wins, so a later
  // row that differs only in case is never reached.
  for (const attr_row *r = table; r->key != nullptr; r++)
    if (strcasecmp(r->key, key) == 0) return r;
  return nullptr;
}

int attr_set(const attr_row *table, cJSON *obj, const char *key, const attr_value *v, int flags) {
  if (obj == nullptr || v == nullptr) return -1;
  const attr_row *row = attr_find(table, key);
  if (row == nullptr || row->set == nullptr) return -1;
  // Rows without a slot are written directly, with no mask checks and no mask updates.
  if (row->slot < 0) return row->set(obj, row->key, v, flags);

  // The header gives slots as 0..5, so the bit is one of 1, 2, 4, 8, 16 or 32.
  const int32_t bit = int32_t{1} << row->slot;
  const int32_t lm = mask_of(obj, kLockMask);
  const int32_t wm = mask_of(obj, kWeakMask);
  const int fm_raw = json_get_num(obj, kForceMask);
  const int32_t fm = (fm_raw == JSON_NUM_ABSENT || fm_raw < 0) ? 0 : fm_raw;
  const bool force = flags & ATTR_FORCE;
  const bool lock = flags & ATTR_LOCK;
  // Only a flag value whose low three bits are exactly 4 counts as weak. Flags 5 (weak and force)
  // or 6 (weak and lock) do not.
  const bool weak = (flags & 7) == ATTR_WEAK;

  // The masks to write once the value is written.
  int32_t new_lm = lm, new_wm = wm, new_fm = fm;
  bool write_lm = false, write_wm = false, write_fm = false;
  // A forced write overrides any lock. It sets the forced bit, clears the weak bit, and with
  // ATTR_LOCK also locks the slot.
  if (force) {
    if (lock) {
      new_lm = lm | bit;
      write_lm = true;
    }
    new_fm = fm | bit;
    new_wm = wm & ~bit;
    write_fm = write_wm = true;
  } else {
    // A refused write still returns 0, and nothing changes.
    if (lm & bit) return 0;  // locked: a plain or weak write is refused
    if (lock) {
      new_lm = lm | bit;
      new_wm = wm & ~bit;
      write_lm = write_wm = true;
    }
  }
  // A weak write only fills an absent attribute, and it marks it weak. For example, slot 2 and an
  // absent key give bit 4 added to "_wm" after the value is stored.
  if (weak) {
    if (json_get_item(obj, row->key) != nullptr) return 0;
    new_wm |= bit;
    write_wm = true;
  }
  // The setter receives the row's spelling of the key rather than the caller's, so the stored
  // member always matches the table.
  const int r = row->set(obj, row->key, v, flags);
  if (r != 0) return r;  // a failed write leaves the masks as they were
  int m = 0;
  // The mask results are ORed together. A failed mask write gives -1 even though the value itself
  // was already written.
  if (write_lm) m |= json_set_num(obj, kLockMask, new_lm);
  if (write_wm) m |= json_set_num(obj, kWeakMask, new_wm);
  if (write_fm) m |= json_set_num(obj, kForceMask, new_fm);
  return m == 0 ? 0 : -1;
}

int attr_get(const attr_row *table, const cJSON *obj, const char *key, attr_value *out) {
  if (obj == nullptr || out == nullptr) return -1;
  const attr_row *row = attr_find(table, key);
  if (row == nullptr || row->get == nullptr) return -1;
  // Lookup, like writing, ignores the case of key, and the getter receives the row's spelling.
  return row->get(obj, row->key, out);
}

void attr_value_clear(attr_value *v) {
  if (v == nullptr) return;
  // Both owned pointers are freed and then all fields are zeroed. A value from attr_str or
  // attr_json points at memory the caller keeps, so it must not be cleared here.
  free(v->str);
  cJSON_Delete(v->json);
  *v = attr_value{};
}

attr_value attr_num(int32_t n) {
  attr_value v{};
  v.type = ATTR_NUM;
  v.num = n;
  return v;
}

attr_value attr_str(const char *s) {
  attr_value v{};
  v.type = ATTR_STR;
  v.str = const_cast<char *>(s);
  return v;
}

attr_value attr_json(cJSON *j) {
  attr_value v{};
  // A cJSON that is neither an object nor an array gives ATTR_EMPTY, which every setter refuses.
  v.type = cJSON_IsObject(j) ? ATTR_OBJ : cJSON_IsArray(j) ? ATTR_ARR : ATTR_EMPTY;
  v.json = j;
  return v;
}
