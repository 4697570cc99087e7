// cJSON accessors.
#include "utils/json.h"

#include <cmath>
#include <cstdlib>
#include <strings.h>

namespace {

// A number item as an int, or JSON_NUM_ABSENT when it is not one or does not
// fit (a double outside int range has no int value to truncate to).
int item_int(const cJSON *item) {
  // Anything but a number item gives JSON_NUM_ABSENT, so a missing member and a member of the
  // wrong type read the same to callers.
  if (!cJSON_IsNumber(item)) return JSON_NUM_ABSENT;
  const double d = item->valuedouble;
  // NaN and infinities are refused. The bounds are exclusive one past each end, so any value that
  // truncates into int range is kept: 2147483647.9 gives INT_MAX, while 2147483648.0 is refused.
  if (!std::isfinite(d) || d <= static_cast<double>(INT_MIN) - 1.0 ||
      d >= static_cast<double>(INT_MAX) + 1.0)
    return JSON_NUM_ABSENT;
  // For example, 3.9 gives 3 and -3.9 gives -3.
  return static_cast<int>(d);  // truncation toward zero
}

// The array member of key, created when absent. An existing member that is
// not an array is refused: elements linked under a string or a number would
// be silently lost.
cJSON *array_member(cJSON *obj, const char *key) {
  if (obj == nullptr || key == nullptr || !cJSON_IsObject(obj)) return nullptr;
  cJSON *arr = cJSON_GetObjectItem(obj, key);
  // An existing array is reused as it is, and a member of any other type yields nullptr, so both
  // callers fail and free their item.
  if (arr != nullptr) return cJSON_IsArray(arr) ? arr : nullptr;
  arr = cJSON_CreateArray();
  if (arr == nullptr) return nullptr;
  // An array that could not be linked is not yet owned by obj, so it is freed here.
  if (!cJSON_AddItemToObject(obj, key, arr)) {
    cJSON_Delete(arr);
    return nullptr;
  }
  return arr;
}

// String elements compare ignoring case, so "Eth0" counts as a duplicate of "eth0".
bool str_equal(const cJSON *item, const char *text) {
  return cJSON_IsString(item) && item->valuestring && strcasecmp(item->valuestring, text) == 0;
}

// Numbers compare after truncation through item_int, so an element of 2.7 equals 2.
bool num_equal(const cJSON *item, int number) {
  return cJSON_IsNumber(item) && item_int(item) == number;
}

// Owns item on every path: linked on success, freed on failure or when a duplicate is found. A
// duplicate returns 0 like a successful add, so callers cannot tell the two apart. With check 0
// the value is appended even when it is already present.
template <typename Eq, typename V>
int add_unique(cJSON *obj, const char *key, V value, int check, Eq eq, cJSON *item) {
  if (item == nullptr) return -1;
  cJSON *arr = array_member(obj, key);
  if (arr == nullptr) {
    cJSON_Delete(item);
    return -1;
  }
  if (check) {
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, arr) {
      if (eq(el, value)) {
        cJSON_Delete(item);
        return 0;
      }
    }
  }
  if (!cJSON_AddItemToArray(arr, item)) {
    cJSON_Delete(item);
    return -1;
  }
  return 0;
}

// Removes every matching element before inserting at index 0, so the value ends up once and first.
// For example, [a, b, a] with a pushed becomes [b], then [a, b]. Owns item on every path, as
// add_unique does.
template <typename Eq, typename V>
int push_front(cJSON *obj, const char *key, V value, int dedupe, Eq eq, cJSON *item) {
  if (item == nullptr) return -1;
  cJSON *arr = array_member(obj, key);
  if (arr == nullptr) {
    cJSON_Delete(item);
    return -1;
  }
  if (dedupe) {
    cJSON *el = arr->child;
    while (el != nullptr) {
      // next is saved before el may be detached and freed, because el->next cannot be read
      // afterwards.
      cJSON *next = el->next;
      if (eq(el, value)) cJSON_Delete(cJSON_DetachItemViaPointer(arr, el));
      el = next;
    }
  }
  // If the insert fails, elements already removed by the dedupe pass stay removed.
  if (!cJSON_InsertItemInArray(arr, 0, item)) {
    cJSON_Delete(item);
    return -1;
  }
  return 0;
}

// Puts item in old's place under old's exact name.
bool replace_member(cJSON *obj, cJSON *old, cJSON *item) {
  // Lookups ignore case, so the stored name may differ from the caller's key (key "name", member
  // "Name"). Replacing by old's own name hits that same member.
  return cJSON_ReplaceItemInObjectCaseSensitive(obj, old->string, item);
}

}  // namespace

cJSON *json_get_item(const cJSON *obj, const char *key) {
  if (obj == nullptr || key == nullptr) return nullptr;
  return cJSON_GetObjectItem(obj, key);
}

const char *json_get_str(const cJSON *obj, const char *key) {
  const cJSON *item = json_get_item(obj, key);
  // The returned text belongs to the tree and is only valid until the member is replaced or
  // deleted.
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

int json_get_num(const cJSON *obj, const char *key) { return item_int(json_get_item(obj, key)); }

const char *json_array_get_str(const cJSON *obj, const char *key, int index) {
  // A negative index is refused before lookup, and an index past the end finds no item.
  if (index < 0) return nullptr;
  const cJSON *arr = json_get_item(obj, key);
  if (!cJSON_IsArray(arr)) return nullptr;
  const cJSON *item = cJSON_GetArrayItem(arr, index);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

int json_array_get_num(const cJSON *obj, const char *key, int index) {
  if (index < 0) return JSON_NUM_ABSENT;
  const cJSON *arr = json_get_item(obj, key);
  if (!cJSON_IsArray(arr)) return JSON_NUM_ABSENT;
  return item_int(cJSON_GetArrayItem(arr, index));
}

int json_set_str(cJSON *obj, const char *key, const char *text) {
  if (obj == nullptr || key == nullptr || text == nullptr) return -1;
  cJSON *old = cJSON_GetObjectItem(obj, key);
  // A member of another type is left untouched and the call fails; only strings are replaced by
  // strings.
  if (old != nullptr && !cJSON_IsString(old)) return -1;
  cJSON *item = cJSON_CreateString(text);
  if (item == nullptr) return -1;
  bool ok = old ? replace_member(obj, old, item) : cJSON_AddItemToObject(obj, key, item);
  if (!ok) {
    cJSON_Delete(item);
    return -1;
  }
  return 0;
}

int json_set_num(cJSON *obj, const char *key, double number) {
  if (obj == nullptr || key == nullptr) return -1;
  cJSON *old = cJSON_GetObjectItem(obj, key);
  if (old != nullptr) {
    if (!cJSON_IsNumber(old)) return -1;
    // The existing number is updated in place, so it keeps its position among obj's members.
    cJSON_SetNumberHelper(old, number);
    return 0;
  }
  return cJSON_AddNumberToObject(obj, key, number) ? 0 : -1;
}

int json_set_item(cJSON *obj, const char *key, cJSON *item) {
  if (obj == nullptr || key == nullptr || item == nullptr) return -1;
  cJSON *old = cJSON_GetObjectItem(obj, key);
  // Any existing member is replaced whatever its type, unlike json_set_str and json_set_num.
  if (old != nullptr) return replace_member(obj, old, item) ? 0 : -1;
  return cJSON_AddItemToObject(obj, key, item) ? 0 : -1;
}

int json_array_add_unique_str(cJSON *obj, const char *key, const char *text, int check) {
  if (text == nullptr) return -1;
  return add_unique(obj, key, text, check, str_equal, cJSON_CreateString(text));
}

int json_array_add_unique_num(cJSON *obj, const char *key, int number, int check) {
  return add_unique(obj, key, number, check, num_equal, cJSON_CreateNumber(number));
}

int json_array_push_front_str(cJSON *obj, const char *key, const char *text, int dedupe) {
  if (text == nullptr) return -1;
  return push_front(obj, key, text, dedupe, str_equal, cJSON_CreateString(text));
}

int json_array_push_front_num(cJSON *obj, const char *key, int number, int dedupe) {
  return push_front(obj, key, number, dedupe, num_equal, cJSON_CreateNumber(number));
}

void json_print_file(const cJSON *value, int formatted, FILE *out) {
  if (value == nullptr) return;
  // Both print calls allocate the text, which is released with cJSON_free after writing.
  char *text = formatted ? cJSON_Print(value) : cJSON_PrintUnformatted(value);
  if (text == nullptr) return;
  fprintf(out ? out : stdout, "%s\n", text);
  cJSON_free(text);
}
