// Accessors on cJSON values: object members by name, array elements by a
// decimal index name.
#include "vjson.h"

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A name made only of decimal digits, as an index within int range.
bool parse_index(const char *name, int *idx) {
  // An int has at most 10 digits, which also keeps v far from overflowing. Leading zeros are
  // accepted, so "007" is 7.
  if (!name || !*name || strlen(name) > 10) return false;
  long long v = 0;
  for (const char *p = name; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  // "2147483648" passes the length check, but it is above INT_MAX and is refused here.
  if (v > INT_MAX) return false;
  *idx = static_cast<int>(v);
  return true;
}

// Exact unsigned 64-bit value of a text of decimal digits.
bool parse_u64_text(const char *s, uint64_t *out) {
  // Only digits are allowed, so the sign and white space that strtoull would take are refused.
  // "18446744073709551616" passes the 20-digit cap, but strtoull reports ERANGE.
  if (!s || !*s || strlen(s) > 20) return false;
  for (const char *p = s; *p; p++)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno == ERANGE || !end || *end) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}

// Every integer up to 2^53 is exact in a double. 2^64 is the first value too big for uint64_t.
const double kTwo53 = 9007199254740992.0;
const double kTwo64 = 18446744073709551616.0;

}  // namespace

extern "C" cJSON *json_getItem(const cJSON *container, const char *name) {
  if (!container) return nullptr;
  // A NULL name yields the container itself, so the getters can read a bare value.
  if (!name) return const_cast<cJSON *>(container);
  if (cJSON_IsObject(container)) return cJSON_GetObjectItemCaseSensitive(container, name);
  if (cJSON_IsArray(container)) {
    int idx;
    if (!parse_index(name, &idx)) return nullptr;
    return cJSON_GetArrayItem(container, idx);
  }
  return nullptr;
}

extern "C" int json_setItem(cJSON *container, const char *name, cJSON *item) {
  // An item cannot be put into itself.
  if (!container || !item || item == container) return -1;
  if (cJSON_IsObject(container)) {
    if (!name) return -1;
    // An existing member is replaced rather than added again, so a name stays unique in the
    // object.
    if (cJSON_GetObjectItemCaseSensitive(container, name))
      return cJSON_ReplaceItemInObjectCaseSensitive(container, name, item) ? 0 : -1;
    return cJSON_AddItemToObject(container, name, item) ? 0 : -1;
  }
  if (cJSON_IsArray(container)) {
    int size = cJSON_GetArraySize(container);
    if (!name) return cJSON_AddItemToArray(container, item) ? 0 : -1;
    int idx;
    // The index may equal the size, which appends. In an array of 3, "3" appends, "4" fails and
    // "1" replaces.
    if (!parse_index(name, &idx) || idx > size) return -1;
    if (idx == size) return cJSON_AddItemToArray(container, item) ? 0 : -1;
    return cJSON_ReplaceItemInArray(container, idx, item) ? 0 : -1;
  }
  return -1;
}

namespace {
// A NULL item means creation failed. An item that could not be stored is deleted here, so no
// setter leaks.
int set_new(cJSON *container, const char *name, cJSON *item) {
  if (!item) return -1;
  if (json_setItem(container, name, item) != 0) {
    cJSON_Delete(item);
    return -1;
  }
  return 0;
}
}  // namespace

extern "C" int json_getInteger(const cJSON *container, const char *name, int *out) {
  const cJSON *item = json_getItem(container, name);
  if (!out || !cJSON_IsNumber(item)) return -1;
  double d = item->valuedouble;
  if (!std::isfinite(d)) return -1;
  // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. The range test comes
  // after truncation, so -2147483648.5 is read as INT_MIN.
  d = std::trunc(d);
  if (d < static_cast<double>(INT_MIN) || d > static_cast<double>(INT_MAX)) return -1;
  *out = static_cast<int>(d);
  return 0;
}

extern "C" int json_setInteger(cJSON *container, const char *name, int value) {
  if (!container) return -1;
  return set_new(container, name, cJSON_CreateNumber(static_cast<double>(value)));
}

extern "C" const char *json_getString(const cJSON *container, const char *name) {
  const cJSON *item = json_getItem(container, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

extern "C" int json_setString(cJSON *container, const char *name, const char *value) {
  if (!container || !value) return -1;
  return set_new(container, name, cJSON_CreateString(value));
}

extern "C" int json_getUint64(const cJSON *container, const char *name, uint64_t *out) {
  const cJSON *item = json_getItem(container, name);
  if (!out || !item) return -1;
  if (cJSON_IsNumber(item)) {
    double d = item->valuedouble;
    // Unlike json_getInteger, a fraction is refused. 2^64 is exact in a double but does not fit in
    // uint64_t, hence >=.
    if (!std::isfinite(d) || d < 0 || d >= kTwo64 || std::trunc(d) != d) return -1;
    *out = static_cast<uint64_t>(d);
    return 0;
  }
  // A raw item holds the digits written by json_setUint64. A string of digits is read the same
  // way.
  if (cJSON_IsRaw(item) || cJSON_IsString(item)) return parse_u64_text(item->valuestring, out) ? 0 : -1;
  return -1;
}

extern "C" int json_setUint64(cJSON *container, const char *name, uint64_t value) {
  if (!container) return -1;
  // Values up to 2^53 stay plain numbers. Above that the double could round, for example 2^53 + 1
  // would turn into 2^53.
  if (static_cast<double>(value) <= kTwo53 && value <= (UINT64_C(1) << 53))
    return set_new(container, name, cJSON_CreateNumber(static_cast<double>(value)));
  // Beyond 2^53 a double would lose digits: write the exact digits as a raw number.
  char digits[24];
  // The 24 bytes hold UINT64_MAX's 20 digits and the NUL.
  snprintf(digits, sizeof digits, "%" PRIu64, value);
  return set_new(container, name, cJSON_CreateRaw(digits));
}
