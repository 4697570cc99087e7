// What the host and NIC stores share: a list of owned records, each holding
// its attributes in one JSON object ("attrs"), written out as an array of
// those objects and saved as {"<list>": [...], "<sequence>": n}.
#ifndef DEXA_CLIENTS_RECORDS_H
#define DEXA_CLIENTS_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <new>

#include <cjson/cJSON.h>

#include "clients/attr.h"
#include "utils/json.h"

// A record with an empty attribute object, or null when out of memory.
template <class Rec>
Rec *record_new() {
  auto *r = new (std::nothrow) Rec;
  if (r == nullptr) return nullptr;
  r->attrs = cJSON_CreateObject();
  if (r->attrs == nullptr) {
    delete r;
    return nullptr;
  }
  return r;
}

// The id a record enters the list with: its own positive "id", which moves
// seq up to it when past it (so that no later record is given an id in use),
// or else seq + 1, written to the record through attr_set and taken from seq.
// -1 when no id is left to give (seq at its end) or the write fails.
template <class Rec>
int record_take_id(Rec *r, int32_t &seq,
                   int (*attr_set)(Rec *, const char *, const attr_value *, int)) {
  const int id = json_get_num(r->attrs, "id");
  if (id != JSON_NUM_ABSENT && id > 0) {
    if (id > seq) seq = id;
    return id;
  }
  if (seq == INT32_MAX) return -1;
  const attr_value v = attr_num(seq + 1);
  if (attr_set(r, "id", &v, 0) != 0) return -1;
  return ++seq;
}

// Copies of the records' attribute objects in list order (a copy that cannot
// be made is left out), or null when the array cannot be made.
template <class List>
cJSON *records_to_json(const List &list) {
  cJSON *arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  for (const auto &r : list) {
    cJSON *copy = cJSON_Duplicate(r->attrs, 1);
    if (copy && !cJSON_AddItemToArray(arr, copy)) cJSON_Delete(copy);
  }
  return arr;
}

// Prints arr unformatted and a newline to out (null: stdout) and frees it.
// -1 when arr is null or cannot be printed.
inline int records_dump(cJSON *arr, FILE *out) {
  if (arr == nullptr) return -1;
  char *text = cJSON_PrintUnformatted(arr);
  cJSON_Delete(arr);
  if (text == nullptr) return -1;
  fprintf(out ? out : stdout, "%s\n", text);
  cJSON_free(text);
  return 0;
}

// {"<list_key>": arr, "<seq_key>": seq}, owning arr; null (arr freed) when
// anything cannot be made.
inline cJSON *records_save(cJSON *arr, const char *list_key, const char *seq_key, int32_t seq) {
  cJSON *obj = cJSON_CreateObject();
  if (obj == nullptr || arr == nullptr || !cJSON_AddItemToObject(obj, list_key, arr)) {
    cJSON_Delete(obj);
    cJSON_Delete(arr);
    return nullptr;
  }
  if (cJSON_AddNumberToObject(obj, seq_key, seq) == nullptr) {
    cJSON_Delete(obj);
    return nullptr;
  }
  return obj;
}

// Reads what records_save wrote into an empty store: the sequence (a negative
// one counts as 0) into seq, then a copy of each element, which must be an
// object, through make and add. On any failure the store is released and -1
// returned.
template <class Rec>
int records_load(const cJSON *obj, const char *list_key, const char *seq_key, int32_t &seq,
                 Rec *(*make)(), void (*free_rec)(Rec *), int (*add)(Rec *), void (*release)()) {
  const cJSON *arr = json_get_item(obj, list_key);
  const int stored_seq = json_get_num(obj, seq_key);
  if (!cJSON_IsArray(arr) || stored_seq == JSON_NUM_ABSENT) {
    release();
    return -1;
  }
  seq = stored_seq < 0 ? 0 : stored_seq;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, arr) {
    Rec *r = cJSON_IsObject(el) ? make() : nullptr;
    cJSON *copy = r ? cJSON_Duplicate(el, 1) : nullptr;
    if (copy == nullptr) {
      free_rec(r);
      release();
      return -1;
    }
    cJSON_Delete(r->attrs);
    r->attrs = copy;
    if (add(r) != 0) {
      free_rec(r);
      release();
      return -1;
    }
  }
  return 0;
}

#endif
