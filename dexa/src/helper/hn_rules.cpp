// Host-name heuristics and the device rules of DHCP host names.
#include "helper/hn_rules.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "utils/addr.h"
#include "utils/str.h"

// len is each suffix's length; name_has_local_suffix compares it before strcasecmp.
const domain_suffix domain_suffixes[DOMAIN_SUFFIX_COUNT] = {
    {4, ".lan"},
    {6, ".local"},
    {5, ".home"},
    {12, ".localdomain"},
};

namespace {

bool begins_with(const char *s, const char *prefix) {
  // Case-insensitive; an empty prefix matches any text.
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// "Xiaomi", optional white space and a decimal number; the word keeps its case.
bool is_xiaomi_number(const char *s) {
  int n = 0;
  // The space in the format matches any white space or none, so "Xiaomi13" and "Xiaomi 13 Pro"
  // count too, while the word itself must match in case.
  return sscanf(s, "Xiaomi %d", &n) == 1;
}

// Writes a text into a fixed field, cut to the field and terminated.
template <size_t N>
void put(char (&field)[N], const char *text) {
  snprintf(field, N, "%s", text);
}

// The rule input with every field terminated, whatever the caller left in
// the last byte.
struct rule_text {
  // Each is one byte longer than its input field, so a field the caller filled to the last byte
  // still gets its terminator.
  char mac[sizeof hn_rule_input::mac + 1];
  char hostname[sizeof hn_rule_input::hostname + 1];
  char third[sizeof hn_rule_input::third + 1];
};

template <size_t N, size_t M>
void copy_field(char (&dst)[N], const char (&src)[M]) {
  static_assert(N == M + 1, "one byte more for the end");
  // strnlen stops at M, so an unterminated source copies all M bytes.
  const size_t n = strnlen(src, M);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// One row of the camera and brand tables.
struct device_row {
  char key[16];
  char devtype[16];
  char name[64];
};
static_assert(sizeof(device_row) == 96, "device table row layout");

const device_row camera_table[] = {
    {"FLW2001", "Smart Home", "Arlo Wired Floodlight Camera"},
    {"AVD4001", "Smart Home", "Arlo Video Doorbell 2K"},
    {"AVD3001", "Smart Home", "Arlo Video Doorbell HD"},
    {"AVD2001B", "Smart Home", "Arlo Essential Wireless Video Doorbell"},
    {"AVD2001", "Smart Home", "Arlo Essential Wireless Video Doorbell"},
    {"AVD1001", "Smart Home", "Arlo Essential Wired Video Doorbell"},
    {"AC2001", "Smart Home", "Arlo Chime 2"},
    {"FB1001", "Smart Home", "Arlo Wireless Floodlight"},
    {"VMC4041P", "Smart Home", "Arlo Pro 4 Spotlight Camera"},
    {"VMC4050P", "Smart Home", "Arlo Pro 4 Spotlight Camera"},
    {"VMC4250P", "Smart Home", "Arlo Pro 4 Spotlight Camera"},
    {"VMC4060P", "Smart Home", "Arlo Pro 5S 2K Spotlight Camera"},
    {"VMC4260P", "Smart Home", "Arlo Pro 5S 2K Spotlight Camera"},
    {"VMC2020", "Smart Home", "Arlo Essential Wireless Security Camera"},
    {"VMC2040", "Smart Home", "Arlo Essential Indoor Wired Security Camera"},
    {"VMC2030", "Smart Home", "Arlo Go 2 Security Camera"},
    {"VMC2032", "Smart Home", "Arlo Essential XL Spotlight Camera"},
    {"VMC3060", "Smart Home", "Arlo Essential Indoor 2nd Gen Wired Security Camera 2K"},
    {"VMC2060", "Smart Home", "Arlo Essential Indoor 2nd Gen Wired Security Camera HD"},
    {"VMC3050", "Smart Home", "Arlo Essential 2nd Gen Wireless Security Camera"},
    {"VMC3250", "Smart Home", "Arlo Essential 2nd Gen Wireless Security Camera"},
    {"VMC2050", "Smart Home", "Arlo Essential 2nd Gen Outdoor Camera"},
    {"VMC3052", "Smart Home", "Arlo Essential XL 2nd Gen Wireless Security Camera 2K"},
    {"VMC2052", "Smart Home", "Arlo Essential XL 2nd Gen Wireless Security Camera HD"},
    {"VML2030", "Smart Home", "Arlo Go 2 Security Camera"},
    {"VMC3040", "Smart Home", "Arlo Q Indoor Camera"},
    {"VMC3240", "Smart Home", "Arlo Q Indoor Camera"},
    {"VMC3040S", "Smart Home", "Arlo Q Plus Indoor Camera"},
    {"ABC1000", "Smart Home", "Arlo Baby Monitor Camera"},
    {"VMC5040", "Smart Home", "Arlo Ultra 2 Wireless Security Camera"},
};
// Keeps the row count fixed: adding or removing a row needs this number changed.
static_assert(sizeof camera_table / sizeof camera_table[0] == 30, "30 cameras");

const device_row brand_table[] = {
    {"Mi_Doorbell_2", "Smart Home", "Mi Smart Video Doorbell 2"},
};
constexpr int brand_table_count = sizeof brand_table / sizeof brand_table[0];

// The code is the host name up to its first '-' (all of it when there is none), at most 255
// characters. An exact row key, in any case, gives HN_RULE_STRONG with the row's name and the code
// in parentheses; otherwise one of four prefixes gives HN_RULE_MATCH with the vendor word and the
// code, e.g. "VMC9999-a1" gives code "VMC9999".
int camera_rule(const rule_text *in, hn_rule_output *out) {
  if (in->hostname[0] == '\0') return HN_RULE_NONE;
  char code[256];
  size_t n = strcspn(in->hostname, "-");
  if (n > sizeof code - 1) n = sizeof code - 1;
  memcpy(code, in->hostname, n);
  code[n] = '\0';
  for (const device_row &row : camera_table) {
    if (strcasecmp(code, row.key) == 0) {
      put(out->model, (std::string(row.name) + " (" + code + ")").c_str());
      put(out->vendor, "Arlo");
      put(out->devtype, row.devtype);
      return HN_RULE_STRONG;
    }
  }
  for (const char *prefix : {"FLW", "AVD", "VMC", "VML"}) {
    if (begins_with(code, prefix)) {
      put(out->model, (std::string("Arlo ") + code).c_str());
      put(out->vendor, "Arlo");
      put(out->devtype, "Smart Home");
      return HN_RULE_MATCH;
    }
  }
  return HN_RULE_NONE;
}

// "Ring-" and the device's own MAC in any case and separator form.
int ring_rule(const rule_text *in, hn_rule_output *out) {
  if (in->hostname[0] == '\0') return HN_RULE_NONE;
  const char *mac = in->mac;
  if (!mac_str_valid(mac)) return HN_RULE_NONE;
  char rest[256];
  // %255s stops at white space, so only the first word after the prefix is compared, and it must
  // itself be a valid MAC text.
  if (sscanf(in->hostname, "Ring-%255s", rest) != 1) return HN_RULE_NONE;
  if (!mac_str_valid(rest) || mac_str_cmp(rest, mac) != 0) return HN_RULE_NONE;
  put(out->vendor, "Ring");
  put(out->devtype, "Smart Home");
  return HN_RULE_STRONG;
}

// "PS" in capitals, a number, and nothing but white space after it.
int console_rule(const rule_text *in, hn_rule_output *out) {
  // Reads the third field, not the host name. sscanf returns 1 only when a number follows and no
  // other word does: "PS5" and "PS5 " match, "PS5 Pro" gives 2 and "PSX" 0, both HN_RULE_NONE;
  // "ps5" passes begins_with but fails here.
  const char *text = in->third;
  if (text[0] == '\0' || !begins_with(text, "PS")) return HN_RULE_NONE;
  int number = 0;
  char rest[256];
  if (sscanf(text, "PS%d%255s", &number, rest) != 1) return HN_RULE_NONE;
  put(out->vendor, "Sony");
  // The model is rebuilt from the number, so "PS05" gives "PS5".
  snprintf(out->model, sizeof out->model, "PS%d", number);
  put(out->devtype, "Game Console");
  return HN_RULE_STRONG;
}

int brand_rule(const rule_text *in, hn_rule_output *out) {
  if (in->hostname[0] == '\0') return HN_RULE_NONE;
  for (int i = 0; i < brand_table_count; i++) {
    // The whole host name must equal a key, in any case.
    if (strcasecmp(in->hostname, brand_table[i].key) == 0) {
      put(out->vendor, "Xiaomi");
      put(out->model, brand_table[i].name);
      put(out->devtype, brand_table[i].devtype);
      return HN_RULE_STRONG;
    }
  }
  return HN_RULE_NONE;
}

using hn_rule_fn = int (*)(const rule_text *, hn_rule_output *);
// Tried in this order; the first rule that returns anything but HN_RULE_NONE decides.
const hn_rule_fn hn_rule_table[] = {camera_rule, ring_rule, console_rule, brand_rule};
constexpr int hn_rule_count = sizeof hn_rule_table / sizeof hn_rule_table[0];

}  // namespace

// Whole words and prefixes are compared in any case; only the number form tested by
// is_xiaomi_number needs the exact case.
int name_is_generic_device(const char *name) {
  if (name == nullptr) return 0;
  for (const char *word : {"iphone", "ipad", "watch", "Android", "MSI", "mac", "LWIP"})
    if (strcasecmp(name, word) == 0) return 1;
  if (begins_with(name, "RedMi") || is_xiaomi_number(name)) return 1;
  for (const char *prefix : {"Xiaomi Civi", "Xiaomi Note", "Xiaomi MIX", "POCO", "Galaxy",
                             "OPPO Find", "OPPO Reno", "OPPO A", "Tidephone", "Stratos phone",
                             "Xperia", "Vivo", "Realme"})
    if (begins_with(name, prefix)) return 1;
  return 0;
}

int name_is_uuid(const char *name) { return name ? uuid_str_valid(name) : 0; }

int name_has_local_suffix(const char *name, const char *base) {
  if (name == nullptr || base == nullptr) return 0;
  const size_t n = strlen(name), b = strlen(base);
  // The name must be longer than base and start with it: "Host.LAN" with base "host" gives 1,
  // while "host" alone and "host.local.lan" give 0.
  if (n <= b || strncasecmp(name, base, b) != 0) return 0;
  const char *rest = name + b;
  for (const domain_suffix &s : domain_suffixes)
    if (strlen(rest) == static_cast<size_t>(s.len) && strcasecmp(rest, s.suffix) == 0) return 1;
  return 0;
}

int hn_rules_apply(const hn_rule_input *in, hn_rule_output *out) {
  if (in == nullptr || out == nullptr) return HN_RULE_NONE;
  rule_text text;
  copy_field(text.mac, in->mac);
  copy_field(text.hostname, in->hostname);
  copy_field(text.third, in->third);
  for (int i = 0; i < hn_rule_count; i++) {
    // Cleared before each rule, so fields a rule wrote before returning HN_RULE_NONE do not reach
    // the next one, and out is all zero when no rule matched.
    memset(out, 0, sizeof *out);
    const int r = hn_rule_table[i](&text, out);
    if (r != HN_RULE_NONE) return r;
  }
  return HN_RULE_NONE;
}
