// The manual handler: a JSON object written by an operator (mnlimport)
// becomes one nic_record through a table of setters, each of which checks
// its member's type.
#include <cmath>
#include <ctime>
#include <memory>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "record.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

bool nonempty_string(const cJSON *v) {
  return cJSON_IsString(v) && v->valuestring != nullptr && v->valuestring[0] != '\0';
}

// A number whose integer part fits the record's numbers.
bool int_value(const cJSON *v, int32_t min, int32_t *out) {
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble)) return false;
  const double d = std::trunc(v->valuedouble);
  if (d < min || d > INT32_MAX) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

int set_status(nic_record *r, const char *, const cJSON *v) {
  const bool on = cJSON_IsNumber(v) && v->valuedouble > 0;
  nic_set_num(r, "status", on ? 1 : 0, 0);
  return 0;
}

int set_mac(nic_record *r, const char *key, const cJSON *v) {
  if (!cJSON_IsString(v) || !mac_str_valid(v->valuestring)) return -1;
  return nic_set_str(r, key, v->valuestring, 0);
}

int set_ip(nic_record *r, const char *key, const cJSON *v) {
  if (!cJSON_IsString(v) || !ipv4_str_valid(v->valuestring)) return -1;
  return nic_set_str(r, key, v->valuestring, 0);
}

int set_ip6(nic_record *r, const char *key, const cJSON *v) {
  if (!cJSON_IsString(v) || !ipv6_str_valid(v->valuestring)) return -1;
  return nic_set_str(r, key, v->valuestring, 0);
}

int set_text(nic_record *r, const char *key, const cJSON *v) {
  if (!nonempty_string(v)) return -1;
  return nic_set_str(r, key, v->valuestring, 0);
}

// A non-empty string, or an array whose strings are added in order (other
// elements skipped); an empty string ends the array with -1.
int set_text_list(nic_record *r, const char *key, const cJSON *v) {
  if (nonempty_string(v)) return nic_set_str(r, key, v->valuestring, 0);
  if (!cJSON_IsArray(v)) return -1;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, v) {
    if (!cJSON_IsString(el) || el->valuestring == nullptr) continue;
    if (el->valuestring[0] == '\0') return -1;
    if (nic_set_str(r, key, el->valuestring, 0) != 0) return -1;
  }
  return 0;
}

int set_count(nic_record *r, const char *key, const cJSON *v) {
  int32_t n;
  if (!int_value(v, 0, &n)) return -1;
  return nic_set_num(r, key, n, 0);
}

// [width, height] from an array of two numbers or an object with "width"
// (else "w") and "height" (else "h"); both at least 1.
int set_screen(nic_record *r, const char *key, const cJSON *v) {
  const cJSON *w = nullptr, *h = nullptr;
  if (cJSON_IsArray(v)) {
    w = cJSON_GetArrayItem(v, 0);
    h = cJSON_GetArrayItem(v, 1);
  } else if (cJSON_IsObject(v)) {
    w = json_get_item(v, "width");
    if (w == nullptr) w = json_get_item(v, "w");
    h = json_get_item(v, "height");
    if (h == nullptr) h = json_get_item(v, "h");
  }
  int32_t width, height;
  if (!int_value(w, 1, &width) || !int_value(h, 1, &height)) return -1;
  JsonPtr ss(cJSON_CreateArray(), cJSON_Delete);
  if (!ss || !cJSON_AddItemToArray(ss.get(), cJSON_CreateNumber(width)) ||
      !cJSON_AddItemToArray(ss.get(), cJSON_CreateNumber(height)))
    return -1;
  return nic_set_array(r, key, ss.get(), 0);
}

// Any array: its numbers 0..65535 are added, other elements skipped.
int set_ports(nic_record *r, const char *key, const cJSON *v) {
  if (!cJSON_IsArray(v)) return -1;
  if (cJSON_GetArraySize(v) == 0) return 0;
  return nic_set_array(r, key, v, 0) == 0 ? 0 : -1;
}

int set_services(nic_record *r, const char *key, const cJSON *v) {
  if (!cJSON_IsObject(v)) return -1;
  return nic_set_object(r, key, v, 0);
}

struct manual_setter {
  const char *key;
  int (*set)(nic_record *r, const char *key, const cJSON *v);
};

const manual_setter manual_setters[] = {
    {"status", set_status}, {"mac", set_mac},       {"ip", set_ip},
    {"ip6", set_ip6},       {"hn", set_text_list},  {"vdr", set_text},
    {"mdl", set_text},      {"os", set_text},       {"osvdr", set_text},
    {"devtype", set_text_list}, {"fp", set_text},   {"sn", set_text},
    {"lastboot", set_count}, {"uptime", set_count}, {"ss", set_screen},
    {"ports", set_ports},   {"srvs", set_services},
};

}  // namespace

int manual_handle(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  JsonPtr obj(cJSON_Parse(text), cJSON_Delete);
  if (!obj) return -1;
  record_import(RECORD_MNL, obj.get());

  const char *ip = json_get_str(obj.get(), "ip");
  if (config_filter_wan() && ip != nullptr && ipv4_str_valid(ip) && handler_drop_ipv4(ip)) return 0;

  NicPtr r(nic_record_new(), nic_record_free);
  if (!r) return -1;
  bool addressed = false;
  for (const manual_setter &s : manual_setters) {
    const cJSON *v = cJSON_IsObject(obj.get()) ? json_get_item(obj.get(), s.key) : nullptr;
    if (v == nullptr) continue;  // an absent member counts as refused, silently
    const int res = s.set(r.get(), s.key, v);
    if (res != 0) {
      vlog_warn("Manual data: member \"%s\" refused (wrong type or value)\n", s.key);
      continue;
    }
    if (s.set == set_mac || s.set == set_ip || s.set == set_ip6) addressed = true;
  }
  const int32_t now = static_cast<int32_t>(time(nullptr));
  nic_set_num(r.get(), "_ut", now, 0);
  nic_set_num(r.get(), "_ct", now, 0);
  if (!addressed) return -1;
  // A record the store does not take (full of devices the router leased)
  // is not answered as imported.
  return _cli_data_add(r.release()) == 0 ? 0 : -1;
}

int manual_handle_init() { return 0; }

void manual_handle_release() {}
