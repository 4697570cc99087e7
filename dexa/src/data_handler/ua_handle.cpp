// The user-agent handler: one ua_line, a user-agent string the keel core saw
// for a client address, becomes one nic_record with the parsed browser, OS
// and device.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "helper/dexdb.h"
#include "helper/ua_parser.h"
#include "utils/addr.h"
#include "utils/json.h"

namespace {

using NicPtr = std::unique_ptr<nic_record, void (*)(nic_record *)>;
using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// 45 is the longest text of an IPv6 address (an IPv4-mapped one) and 17 is a colon-separated MAC;
// OS_TEXT_MAX caps the OS text built from the parser's output.
constexpr size_t ADDR_MAX = 45;
constexpr size_t MAC_MAX = 17;
constexpr size_t UA_MAX = 255;
constexpr size_t OS_TEXT_MAX = 63;

struct ua_line_fields {
  long time;
  std::string addr, mac, ua;
};

void skip_space(const char *&p) {
  while (isspace(static_cast<unsigned char>(*p))) p++;
}

// A run of one or more characters up to (not including) stop or the end;
// false when it is empty or longer than max.
bool read_field(const char *&p, const char *stops, size_t max, std::string *out) {
  const size_t n = strcspn(p, stops);
  if (n == 0 || n > max) return false;
  out->assign(p, n);
  p += n;
  return true;
}

// "[%ld] %[^,], %[^,], %[^\n]" with the field limits.
bool parse_line(const char *line, ua_line_fields *f) {
  const char *p = line;
  // The '[' must be the very first character; blanks are allowed only after it.
  if (*p++ != '[') return false;
  skip_space(p);
  char *end = nullptr;
  errno = 0;
  // errno is cleared first so that ERANGE can only come from this call. A sign is accepted, so a
  // negative time passes here.
  f->time = strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return false;
  p = end;
  if (*p++ != ']') return false;
  skip_space(p);
  // The comma after each field is consumed by *p++; a field over its limit refuses the whole line.
  if (!read_field(p, ",", ADDR_MAX, &f->addr) || *p++ != ',') return false;
  skip_space(p);
  if (!read_field(p, ",", MAC_MAX, &f->mac) || *p++ != ',') return false;
  skip_space(p);
  // The user agent runs to a newline or the end and may itself hold commas. Nothing after a
  // newline is read.
  return read_field(p, "\n", UA_MAX, &f->ua);
}

// A case-insensitive prefix test, so "Other" and "OTHER-X" both match.
bool begins_other(const char *s) { return strncasecmp(s, "other", 5) == 0; }

std::string str(const cJSON *obj, const char *key) {
  const char *s = json_get_str(obj, key);
  return s ? s : "";
}

// The iOS marker of the user agent that names the Apple system and its
// version; "" when none is followed by a version.
std::string apple_system(const std::string &ua) {
  // Markers are tried in order, and the first one followed by major.minor wins: "iPadOS,16.5"
  // gives "iPadOS 16.5". A marker with only a major number falls through to the next marker.
  static const struct {
    const char *marker, *name;
  } markers[] = {{"iPhoneOS,", "iOS"}, {"iPadOS,", "iPadOS"}, {"watchOS,", "watchOS"},
                 {"tvOS,", "tvOS"}};
  for (const auto &m : markers) {
    const char *at = strcasestr(ua.c_str(), m.marker);
    if (at == nullptr) continue;
    int major, minor;
    if (sscanf(at + strlen(m.marker), "%d.%d", &major, &minor) != 2) continue;
    char text[64];
    snprintf(text, sizeof text, "%s %d.%d", m.name, major, minor);
    return text;
  }
  return "";
}

// The OS text of the parsed object: "family major.minor.patch.patchMinor".
std::string os_text(const cJSON *parsed, const std::string &ua) {
  const cJSON *os = json_get_item(parsed, "os");
  if (os == nullptr) return "";
  const std::string family = str(os, "family");
  if (family.empty() || begins_other(family.c_str())) return "";
  // The truncation comes before the comparisons, which need an exact, case-insensitive match: only
  // a bare "iOS" or "Windows 10" is replaced, never "iOS 17.2".
  std::string text = ua_os_version_text(os, family);
  if (text.size() > OS_TEXT_MAX) text.resize(OS_TEXT_MAX);
  if (strcasecmp(text.c_str(), "iOS") == 0) {
    const std::string apple = apple_system(ua);
    if (!apple.empty()) text = apple;
  } else if (strcasecmp(text.c_str(), "Windows 10") == 0) {
    text = "Windows 10/11";
  }
  return text;
}

void set_device(nic_record *r, const cJSON *parsed) {
  const cJSON *dev = json_get_item(parsed, "dev");
  if (dev == nullptr) return;
  const std::string model = str(dev, "model");
  const std::string family = str(dev, "family");
  // A model is preferred over the family. A model the adb database knows sets mdl, os, devtype and
  // vendor Apple; an unknown model is set plain.
  if (!model.empty() && !begins_other(model.c_str())) {
    adb_info info{};
    if (adb_lookup(model.c_str(), &info)) {
      nic_set_str(r, "mdl", info.name, ATTR_FORCE | ATTR_LOCK);
      if (info.os[0] != '\0') {
        // nic_get_str hands over a copy freed here. The database OS replaces the record's only
        // when longer: "iOS" (3) against "iOS 17" (6) is replaced. This works because ua_parse
        // sets os before calling set_device.
        std::unique_ptr<char, void (*)(void *)> os(nic_get_str(r, "os"), free);
        if (!os || strlen(os.get()) < strlen(info.os))
          nic_set_str(r, "os", info.os, ATTR_FORCE | ATTR_LOCK);
      }
      if (info.devtype[0] != '\0') nic_set_str(r, "devtype", info.devtype, 0);
      nic_set_str(r, "vdr", "Apple", ATTR_FORCE | ATTR_LOCK);
    } else {
      nic_set_str(r, "mdl", model.c_str(), 0);
    }
  } else if (!family.empty() && strcasecmp(family.c_str(), "other") != 0) {
    // A family naming "Generic" is set weak.
    nic_set_str(r, "mdl", family.c_str(),
                strcasestr(family.c_str(), "Generic") != nullptr ? ATTR_WEAK : 0);
  }
  const std::string brand = str(dev, "brand");
  if (!brand.empty() && strcasecmp(brand.c_str(), "Other") != 0)
    nic_set_str(r, "vdr", brand.c_str(), 0);
}

int ua_parse(const char *line) {
  ua_line_fields f;
  if (line == nullptr || !parse_line(line, &f)) return -1;
  JsonPtr parsed(ua_global_parse_json(f.ua.c_str()), cJSON_Delete);
  if (!parsed) return -1;
  NicPtr r(nic_record_new(), nic_record_free);
  // A record that cannot be allocated answers 0 here, unlike a bad line or an unknown agent.
  if (!r) return 0;

  int family = 0;
  // An address of neither kind leaves family 0 and the record with no address; handler_add then
  // gets two nulls.
  if (ipv4_str_valid(f.addr.c_str())) {
    if (handler_drop_ipv4(f.addr.c_str())) return 0;
    nic_set_str(r.get(), "ip", f.addr.c_str(), 0);
    family = 4;
  } else if (ipv6_str_valid(f.addr.c_str())) {
    if (handler_drop_ipv6(f.addr.c_str())) return 0;
    nic_set_str(r.get(), "ip6", f.addr.c_str(), 0);
    family = 6;
  }
  // An invalid MAC is left unset, so handler_add looks one up by the address.
  if (mac_str_valid(f.mac.c_str())) handler_set_mac(r.get(), f.mac.c_str());
  nic_set_object(r.get(), "ua", parsed.get(), 0);

  const std::string os = os_text(parsed.get(), f.ua);
  if (!os.empty()) nic_set_str(r.get(), "os", os.c_str(), ATTR_FORCE | ATTR_LOCK);
  set_device(r.get(), parsed.get());
  // The Viera check comes after set_device, so its locked vendor and model are the last ones set.
  if (strcasestr(f.ua.c_str(), "Viera") != nullptr) {
    nic_set_str(r.get(), "vdr", "Panasonic", ATTR_LOCK);
    nic_set_str(r.get(), "mdl", "Viera TV", ATTR_LOCK);
  }
  // The line's time is narrowed to 32 bits for _ut and _ct.
  const int32_t when = static_cast<int32_t>(f.time);
  nic_set_num(r.get(), "_ut", when, 0);
  nic_set_num(r.get(), "_ct", when, 0);
  // A line whose device the store does not take (full of devices the
  // router leased) is not answered as imported.
  return handler_add(r.release(), family == 4 ? f.addr.c_str() : nullptr,
                     family == 6 ? f.addr.c_str() : nullptr);
}

}  // namespace

int ua_handle(const char *line) { return ua_parse(line); }

int ua_handle_init() { return 0; }

void ua_handle_release() {}
