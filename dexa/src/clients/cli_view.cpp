// The client view.
#include "clients/cli_view.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <set>
#include <unordered_map>

#include "data_provider/lan_known.h"
#include "helper/hn_rules.h"
#include "helper/ua_parser.h"
#include "utils/json.h"
#include "utils/str.h"

// Device category names come first, and OS family names follow at offset CLI_DEVCAT_NAMES. Each
// list starts with "Other" at its own index 0.
const char *const cli_type_names[CLI_DEVCAT_NAMES + CLI_OSFAMILY_NAMES] = {
    // Device categories.
    "Other", "TV/STB", "MFP", "Smart Home", "Security System", "Network Equipment", "NAS", "PC",
    "Mobile", "Entertainment", "Audio Equipment", "Camera", "Health Care", "Transportation",
    "Industrial", "Tablet", "Ebook Reader", "UPS", "Video Conferencing", "displayer", "Wearable",
    // OS families.
    "Other", "Windows", "Linux", "MacOS", "BSD", "Unix", "Android", "iOS", "HarmonyOS", "ChromeOS",
    "BlackBerry OS", "RTOS", "BeOS", "OS/2"};

const char *cli_devcat_name(int devcat) {
  // Any category outside the table, negative or too large, gives null.
  return devcat >= 0 && devcat < CLI_DEVCAT_NAMES ? cli_type_names[devcat] : nullptr;
}

const char *cli_osfamily_name(int osfamily) {
  return osfamily >= 0 && osfamily < CLI_OSFAMILY_NAMES
             ? cli_type_names[CLI_DEVCAT_NAMES + osfamily]
             : nullptr;
}

namespace {

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// These numbers are indices into cli_type_names. iOS is OS family 7 and MacOS is 3; TV/STB is
// category 1, PC 7, Mobile 8, Tablet 15 and Wearable 20.
constexpr int OSF_IOS = 7;
constexpr int OSF_MACOS = 3;
constexpr int CAT_OTHER = 0;
constexpr int CAT_TV = 1;
constexpr int CAT_PC = 7;
constexpr int CAT_MOBILE = 8;
constexpr int CAT_TABLET = 15;
constexpr int CAT_WEARABLE = 20;

// Texts are kept within the sizes of the buffers they are shown from.
constexpr size_t NAME_MAX_LEN = 255;
constexpr size_t UA_TEXT_MAX_LEN = 127;
constexpr size_t APPLE_OS_MAX_LEN = 63;

std::string cut(std::string s, size_t max) {
  // The cut counts bytes, not characters.
  if (s.size() > max) s.resize(max);
  return s;
}

// A missing string reads as empty.
std::string str(const cJSON *obj, const char *key) {
  const char *s = json_get_str(obj, key);
  return s ? s : "";
}

bool begins_nocase(const std::string &s, const char *prefix) {
  // An empty prefix matches any string.
  return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool eq_nocase(const std::string &s, const char *t) { return strcasecmp(s.c_str(), t) == 0; }

bool contains_nocase(const std::string &s, const char *t) {
  return strcasestr(s.c_str(), t) != nullptr;
}

bool contains(const std::string &s, const char *t) { return strstr(s.c_str(), t) != nullptr; }

bool begins(const std::string &s, const char *prefix) {
  return strncmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool apple_device_name(const std::string &s) {
  // These are whole-string matches ignoring case, so "iPhone 15" does not match.
  return eq_nocase(s, "iPhone") || eq_nocase(s, "iPad") || eq_nocase(s, "Watch");
}

// Score of a plain name: 10 less the times |20 - length| can be halved
// before it reaches 1, plus 5 for a name that looks composed.
int plain_name_score(const std::string &s) {
  // Worked examples: length 20 gives d 0 and score 10. Length 4 gives d 16, halved four times to
  // 1, so score 6. Length 52 gives d 32, halved five times, so score 5. A name of length 1044 or
  // more scores 0 or less, and best_name never picks such a name because it needs a score above 0.
  long d = static_cast<long>(s.size()) - 20;
  if (d < 0) d = -d;
  int k = 0;
  while (d > 1) {
    d /= 2;
    k++;
  }
  int score = 10 - k;
  // A hyphen earns the bonus only when the name does not start with "Android-"; such a name can
  // still earn it with '_' or a space.
  if ((s.find('-') != std::string::npos && !begins_nocase(s, "Android-")) ||
      s.find('_') != std::string::npos || s.find(' ') != std::string::npos)
    score += 5;
  return score;
}

// The best of the host's names ("u#" and the last 8 characters for a UUID).
// The first label of a name in lower case, as lease names are kept.
std::string lease_label(const char *s) {
  std::string l;
  // The label stops at the first dot or after 256 characters, and only ASCII letters are
  // lowercased. For example, "Office-PC.lan" gives "office-pc".
  for (size_t i = 0; s[i] != '\0' && s[i] != '.' && i < 256; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    l.push_back(c);
  }
  return l;
}

// The labels of the host's names ("hn") it may not show: names are what a
// host announces (mDNS, UPnP friendly names, its traffic), claims any LAN
// host can make about any device. A name the router leased another device
// under (none of the host's MACs, not the host's own lease name) is not
// shown for the host when its own lease gives it another name, or when it
// holds such names of several devices; a host without a lease holding one
// such name may be a device of a fixed address going by it and keeps it.
std::set<std::string> others_names(const cJSON *host, const cJSON *names) {
  // The host's own labels are its lease name plus any name that lan_known_name_of returns for one
  // of its MACs.
  std::set<std::string> own;
  const char *dhn = json_get_str(host, "dhn");
  if (dhn != nullptr && dhn[0] != '\0') own.insert(lease_label(dhn));
  const cJSON *macs = json_get_item(host, "_m");
  if (cJSON_IsArray(macs)) {
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, macs) {
      if (!cJSON_IsString(m) || m->valuestring == nullptr) continue;
      const std::string l = lan_known_name_of(m->valuestring);
      if (!l.empty()) own.insert(l);
    }
  }
  std::set<std::string> others;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, names) {
    if (!cJSON_IsString(el) || el->valuestring == nullptr || el->valuestring[0] == '\0') continue;
    const std::string l = lease_label(el->valuestring);
    // Empty labels, the host's own labels, and labels already collected are skipped, so each label
    // is looked up once.
    if (l.empty() || own.count(l) != 0 || others.count(l) != 0) continue;
    // Origin "": every device leased under l is another's.
    if (lan_known_name_leased_other(l, std::string())) others.insert(l);
  }
  // For example, a host with no own label and one foreign leased name keeps that name. With an own
  // label, even a single foreign name is hidden.
  if (others.empty() || (own.empty() && others.size() < 2)) return {};
  return others;
}

std::string best_name(const cJSON *host) {
  const cJSON *names = json_get_item(host, "hn");
  std::string best;
  int best_score = 0;
  if (!cJSON_IsArray(names)) return best;
  // Names hidden by others_names are skipped by their lease label, so "printer.lan" and "Printer"
  // are hidden together.
  const std::set<std::string> hidden = others_names(host, names);
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, names) {
    if (!cJSON_IsString(el) || el->valuestring == nullptr || el->valuestring[0] == '\0') continue;
    if (!hidden.empty() && hidden.count(lease_label(el->valuestring)) != 0) continue;
    const std::string s = el->valuestring;
    std::string cand;
    int score;
    // There are three tiers. A UUID gives its short "u#" form with score 2, a generic device name
    // scores 4, and any other name scores by plain_name_score. Because the comparison is strict, a
    // tie keeps the earlier name.
    if (uuid_str_valid(s.c_str())) {
      cand = "u#" + s.substr(s.size() - 8);
      score = 2;
    } else if (name_is_generic_device(s.c_str())) {
      cand = s;
      score = 4;
    } else {
      bool suffixed = false;
      const cJSON *t = nullptr;
      // A plain name is dropped when name_has_local_suffix holds for it against any name in the
      // list, the name itself included.
      cJSON_ArrayForEach(t, names) {
        if (cJSON_IsString(t) && t->valuestring != nullptr &&
            name_has_local_suffix(s.c_str(), t->valuestring)) {
          suffixed = true;
          break;
        }
      }
      if (suffixed) continue;
      cand = s;
      score = plain_name_score(s);
    }
    if (score > best_score) {
      best = cut(cand, NAME_MAX_LEN);
      best_score = score;
    }
  }
  return best;
}

// "family major.minor.patch.patchMinor" from a parsed user agent's "os",
// each part only while the earlier ones were there.
std::string ua_os_text(const cJSON *ua) {
  const cJSON *os = json_get_item(ua, "os");
  const std::string family = str(os, "family");
  // A missing family or the family "Other" gives no OS text.
  if (family.empty() || eq_nocase(family, "Other")) return "";
  std::string text = ua_os_version_text(os, family);
  text = cut(text, UA_TEXT_MAX_LEN);
  // Only the exact text "Windows 10", ignoring case, is widened; "Windows 10.0" is left as it is.
  if (eq_nocase(text, "Windows 10")) text = "Windows 10/11";
  return text;
}

std::string ua_dev_text(const cJSON *ua) {
  const cJSON *dev = json_get_item(ua, "dev");
  // A real brand gives "brand model", or the brand alone when there is no model. Otherwise the
  // device family is used, and "Other" anywhere counts as nothing.
  const std::string brand = str(dev, "brand");
  if (!brand.empty() && !eq_nocase(brand, "Other")) {
    const std::string model = str(dev, "model");
    return cut(model.empty() ? brand : brand + " " + model, UA_TEXT_MAX_LEN);
  }
  const std::string family = str(dev, "family");
  if (!family.empty() && !eq_nocase(family, "Other")) return cut(family, UA_TEXT_MAX_LEN);
  return "";
}

const char *type_from_family(int osfamily) {
  // Mobile covers Android, iOS, HarmonyOS and BlackBerry OS. PC covers Windows, Linux, MacOS, BSD,
  // Unix, ChromeOS, BeOS and OS/2. RTOS maps to Industrial, and "Other" or any unknown family
  // gives null.
  switch (osfamily) {
    case 6: case 7: case 8: case 10:
      return "Mobile";
    case 1: case 2: case 3: case 4: case 5: case 9: case 12: case 13:
      return "PC";
    case 11:
      return "Industrial";
    default:
      return nullptr;
  }
}

enum class apple_rule { none, ipados, tvos, watchos };

apple_rule apple_rule_of(int osfamily, int devcat) {
  // Only the iOS family with the Tablet, TV/STB or Wearable category gets a renamed OS; an iOS
  // phone keeps its own OS text.
  if (osfamily != OSF_IOS) return apple_rule::none;
  if (devcat == CAT_TABLET) return apple_rule::ipados;
  if (devcat == CAT_TV) return apple_rule::tvos;
  if (devcat == CAT_WEARABLE) return apple_rule::watchos;
  return apple_rule::none;
}

std::string apple_os(apple_rule rule, const std::string &host_os) {
  const char *base = rule == apple_rule::ipados ? "iPadOS" : rule == apple_rule::tvos ? "tvOS"
                                                                                        : "watchOS";
  std::string text = base;
  // A leading "iOS" is swapped for the base, keeping the version, so "iOS 17.2" becomes "iPadOS
  // 17.2". Any other OS text gives the base name alone.
  if (begins_nocase(host_os, "IOS")) text += host_os.substr(3);
  return cut(text, APPLE_OS_MAX_LEN);
}

bool reads_as_xiaomi_number(const std::string &s) {
  int n;
  // The match is case-sensitive and needs a number after the space, so "Xiaomi 13" matches and
  // "Xiaomi Pad" does not.
  return sscanf(s.c_str(), "Xiaomi %d", &n) == 1;
}

std::string vendor_from_name(const std::string &name) {
  if (name.empty()) return "";
  // The checks run in order and the first match wins. The "MSI" test is a case-sensitive
  // substring, so it is tried before the brand prefixes.
  if (contains(name, "MSI")) return "MSI";
  if (contains(name, "KORVANE") || begins(name, "Stratos") || begins(name, "Tidephone"))
    return "KORVANE";
  if (begins_nocase(name, "RedMi") || reads_as_xiaomi_number(name) ||
      begins_nocase(name, "Xiaomi Civi") || begins_nocase(name, "Xiaomi Note") ||
      begins_nocase(name, "Xiaomi MIX"))
    return "Xiaomi";
  if (begins_nocase(name, "Galaxy")) return "Samsung";
  if (begins_nocase(name, "Xperia")) return "Sony";
  if (begins_nocase(name, "OPPO")) return "OPPO";
  return "";
}

bool add_str(cJSON *obj, const char *key, const std::string &v) {
  return cJSON_AddStringToObject(obj, key, v.c_str()) != nullptr;
}

}  // namespace

cJSON *cli_host_view(const cJSON *host) {
  const int id = json_get_num(host, "id");
  // A host without an id gives no view.
  if (id == JSON_NUM_ABSENT) return nullptr;
  const int osfamily = json_get_num(host, "osfamily");
  const int devcat = json_get_num(host, "devcat");
  const bool ios = osfamily == OSF_IOS;
  const std::string host_os = str(host, "os");
  const std::string dhn = str(host, "dhn");
  const std::string dvdr = str(host, "dvdr");
  const cJSON *ua = json_get_item(host, "ua");

  // 1, 2: the best name and the user agent's texts.
  const std::string best = best_name(host);
  const std::string ua_os = ua ? ua_os_text(ua) : "";
  const std::string ua_dev = ua ? ua_dev_text(ua) : "";

  // 3, 4: name, type and the Apple rules.
  std::string name;
  const char *type = nullptr;
  apple_rule rule = apple_rule::none;
  const char *cat_name = cli_devcat_name(devcat);
  // A usable name is the best name unless it is a "u#" UUID form; the lease name "dhn" is the
  // fallback.
  if ((!best.empty() && !begins_nocase(best, "u#")) || !dhn.empty()) {
    name = (!best.empty() && !begins_nocase(best, "u#")) ? best : dhn;
    if (devcat == CAT_OTHER) {
      type = type_from_family(osfamily);
    } else {
      type = cat_name;
      rule = apple_rule_of(osfamily, devcat);
    }
  } else if (ios && (devcat == CAT_MOBILE || devcat == CAT_PC || devcat == CAT_TABLET ||
                     devcat == CAT_WEARABLE || devcat == CAT_TV)) {
    // With no usable name, an iOS host in a known category is named after its kind, for example
    // "iPad" for category 15.
    name = devcat == CAT_MOBILE ? "iPhone" : devcat == CAT_PC ? "Mac" : devcat == CAT_TABLET ? "iPad"
           : devcat == CAT_WEARABLE                           ? "Watch"
                                                              : "TV";
    type = cat_name;
    rule = apple_rule_of(osfamily, devcat);
  } else {
    // Otherwise the best name is shown even in its "u#" form, and it is empty when the host has
    // none.
    name = best;
    type = devcat == CAT_OTHER ? type_from_family(osfamily) : cat_name;
  }

  // 4, 5: the OS text.
  std::string os;
  // The OS is taken from the first source that has one: the Apple rule, the stored OS, the user
  // agent, hints in the DHCP vendor text ("MSFT", an "android-dhcp" prefix, an exact Apple device
  // name), and finally the family name. Family 0, "Other", is skipped, and any value outside the
  // table gives null and is skipped too.
  if (rule != apple_rule::none) {
    os = apple_os(rule, host_os);
  } else if (!host_os.empty()) {
    os = host_os;
  } else if (!ua_os.empty() && !eq_nocase(ua_os, "Other")) {
    os = ua_os;
  } else if (!dvdr.empty() && contains_nocase(dvdr, "MSFT")) {
    os = "Windows";
  } else if (!dvdr.empty() && begins_nocase(dvdr, "android-dhcp")) {
    os = "Android";
  } else if (apple_device_name(dvdr)) {
    os = "iOS";
  } else if (osfamily != 0 && cli_osfamily_name(osfamily) != nullptr) {
    os = cli_osfamily_name(osfamily);
  }

  // 6: the vendor.
  std::string vdr = str(host, "vdr");
  if (vdr.empty() && !dvdr.empty()) {
    if (contains_nocase(dvdr, "MSFT")) vdr = "Microsoft";
    else if (apple_device_name(dvdr)) vdr = "Apple";
  }
  // The name patterns are tried on the best name, even when the displayed name came from
  // elsewhere.
  if (vdr.empty()) vdr = vendor_from_name(best);
  if (vdr.empty() && (ios || osfamily == OSF_MACOS)) vdr = "Apple";

  // 7: the model.
  std::string mdl = str(host, "mdl");
  if (!mdl.empty()) {
    const int lm = json_get_num(host, "_lm"), fm = json_get_num(host, "_fm");
    const int bit = 1 << 1;  // the model's slot
    // The model counts as kept when slot 1 is set in the lock or force mask; an absent or
    // non-positive mask counts as unset.
    const bool kept = (lm != JSON_NUM_ABSENT && lm > 0 && (lm & bit)) ||
                      (fm != JSON_NUM_ABSENT && fm > 0 && (fm & bit));
    // An unkept model is replaced by a user-agent device text at least as long. For example,
    // stored "iPhone" (6 characters) gives way to "Apple iPhone" (12).
    if (!kept && ua_dev.size() >= mdl.size()) mdl = ua_dev;
  } else if (!ua_dev.empty() && !eq_nocase(ua_dev, "Other")) {
    mdl = ua_dev;
  } else if (eq_nocase(dvdr, "iPhone") || eq_nocase(dvdr, "iPad")) {
    mdl = dvdr;
  } else if (ios && devcat == CAT_MOBILE) {
    mdl = "iPhone";
  } else if (rule == apple_rule::ipados) {
    mdl = "iPad";
  } else if (ios && devcat == CAT_WEARABLE) {
    mdl = "Apple Watch";
  } else if (osfamily == OSF_MACOS && devcat == CAT_PC) {
    mdl = "MacBook";
  }

  // The unique_ptr deletes a partly built view on every early return, so any failed allocation or
  // add gives null without a leak.
  JsonPtr view(cJSON_CreateObject(), cJSON_Delete);
  if (!view || cJSON_AddNumberToObject(view.get(), "id", id) == nullptr) return nullptr;
  if (!name.empty()) {
    cJSON *arr = cJSON_AddArrayToObject(view.get(), "hn");
    cJSON *s = arr ? cJSON_CreateString(name.c_str()) : nullptr;
    // If adding to the array fails, the string is deleted here because the array does not hold it.
    if (s == nullptr || !cJSON_AddItemToArray(arr, s)) {
      cJSON_Delete(s);
      return nullptr;
    }
  }
  if (type != nullptr && !add_str(view.get(), "type", type)) return nullptr;
  if (!os.empty() && !add_str(view.get(), "os", os)) return nullptr;
  if (!vdr.empty() && !add_str(view.get(), "vdr", vdr)) return nullptr;
  if (!mdl.empty() && !add_str(view.get(), "mdl", mdl)) return nullptr;
  const std::string sn = str(host, "sn");
  if (!sn.empty() && !add_str(view.get(), "sn", sn)) return nullptr;
  if (osfamily != JSON_NUM_ABSENT && cJSON_AddNumberToObject(view.get(), "osfamily", osfamily) == nullptr)
    return nullptr;
  if (devcat != JSON_NUM_ABSENT && cJSON_AddNumberToObject(view.get(), "devcat", devcat) == nullptr)
    return nullptr;
  // Ownership passes to the caller.
  return view.release();
}

cJSON *cli_export_view(const cJSON *hosts, const cJSON *nics, const cJSON *rel) {
  if (hosts == nullptr || nics == nullptr || rel == nullptr) return nullptr;
  // The output holds views in "hs" and NIC entries in "ns". "rs" maps each host id, as a decimal
  // string, to its NIC ids, and "hc" and "nc" hold the two counts.
  JsonPtr out(cJSON_CreateObject(), cJSON_Delete);
  if (!out) return nullptr;
  cJSON *hs = cJSON_AddArrayToObject(out.get(), "hs");
  cJSON *ns = cJSON_AddArrayToObject(out.get(), "ns");
  cJSON *rs = cJSON_AddObjectToObject(out.get(), "rs");
  if (hs == nullptr || ns == nullptr || rs == nullptr) return nullptr;
  int hc = 0, nc = 0;

  const cJSON *h = nullptr;
  cJSON_ArrayForEach(h, hosts) {
    const int id = json_get_num(h, "id");
    if (id == JSON_NUM_ABSENT) continue;
    cJSON *view = cli_host_view(h);
    // A host whose view cannot be built is skipped, but a failure to add a built view aborts the
    // whole export.
    if (view == nullptr) continue;
    if (!cJSON_AddItemToArray(hs, view)) {
      cJSON_Delete(view);
      return nullptr;
    }
    hc++;
    char name[16];
    // Sixteen bytes hold any 32-bit int in decimal, sign included.
    snprintf(name, sizeof name, "%d", id);
    // Every exported host gets an "rs" entry, even one with no NICs.
    if (cJSON_GetObjectItemCaseSensitive(rs, name) == nullptr &&
        cJSON_AddArrayToObject(rs, name) == nullptr)
      return nullptr;
  }

  // The host of each NIC id: the first relation member holding it.
  std::unordered_map<int, const char *> host_of;
  const cJSON *member = nullptr;
  cJSON_ArrayForEach(member, rel) {
    if (!cJSON_IsArray(member) || member->string == nullptr) continue;
    const cJSON *el = nullptr;
    cJSON_ArrayForEach(el, member) {
      if (!cJSON_IsNumber(el) || el->valuedouble < INT_MIN || el->valuedouble > INT_MAX) continue;
      // emplace keeps the first member that lists a NIC, so later duplicates are ignored. The
      // stored name points into rel, which must outlive host_of.
      host_of.emplace(static_cast<int>(el->valuedouble), member->string);
    }
  }

  const cJSON *n = nullptr;
  cJSON_ArrayForEach(n, nics) {
    const int id = json_get_num(n, "id");
    if (id == JSON_NUM_ABSENT) continue;
    const auto it = host_of.find(id);
    if (it == host_of.end()) continue;
    // A NIC is exported only when a relation member holds it and it has "ip" or "ip6".
    if (json_get_item(n, "ip") == nullptr && json_get_item(n, "ip6") == nullptr) continue;
    JsonPtr entry(cJSON_CreateObject(), cJSON_Delete);
    if (!entry || cJSON_AddNumberToObject(entry.get(), "id", id) == nullptr) return nullptr;
    const int status = json_get_num(n, "status");
    // A missing status is written as 0.
    if (cJSON_AddNumberToObject(entry.get(), "status", status == JSON_NUM_ABSENT ? 0 : status) ==
        nullptr)
      return nullptr;
    for (const char *key : {"mac", "ip", "ip6"}) {
      const std::string v = str(n, key);
      if (!v.empty() && !add_str(entry.get(), key, v)) return nullptr;
    }
    if (!cJSON_AddItemToArray(ns, entry.get())) return nullptr;
    // The entry is released only after the array took it; before that, a failure still frees it.
    entry.release();
    nc++;
    cJSON *ids = cJSON_GetObjectItemCaseSensitive(rs, it->second);
    // A relation member whose host had no view still gets an "rs" entry here, so "rs" can name
    // hosts that are absent from "hs".
    if (ids == nullptr) ids = cJSON_AddArrayToObject(rs, it->second);
    if (ids == nullptr) return nullptr;
    bool there = false;
    const cJSON *el = nullptr;
    // The linear check lists each NIC id once per host, even when nics holds that id twice.
    cJSON_ArrayForEach(el, ids) {
      if (cJSON_IsNumber(el) && el->valuedouble == id) there = true;
    }
    if (!there) {
      cJSON *num = cJSON_CreateNumber(id);
      if (num == nullptr || !cJSON_AddItemToArray(ids, num)) {
        cJSON_Delete(num);
        return nullptr;
      }
    }
  }
  // hc and nc count only the hosts and NICs actually written.
  if (cJSON_AddNumberToObject(out.get(), "hc", hc) == nullptr ||
      cJSON_AddNumberToObject(out.get(), "nc", nc) == nullptr)
    return nullptr;
  return out.release();
}
