// DNS-SD service identification.
#include "helper/srv_ident.h"

#include <cstring>
#include <strings.h>

#include "helper/dexdb.h"
#include "utils/addr.h"
#include "utils/json.h"

namespace {

// Indexes into the dcs array that srv_list_score fills, so each value must stay below DEVCAT_COUNT
// (21); the numbering has gaps.
enum devcat_index {
  CAT_TV = 1, CAT_MFP = 2, CAT_SMART_HOME = 3, CAT_NETWORK = 5, CAT_NAS = 6, CAT_PC = 7,
  CAT_MOBILE = 8, CAT_AUDIO = 10, CAT_CAMERA = 11,
};
// Indexes into the ofs array, so each must stay below OSFAMILY_COUNT (14).
enum osfamily_index { OS_WINDOWS = 1, OS_MACOS = 3, OS_ANDROID = 6, OS_IOS = 7 };

constexpr int kPlain = 0;
constexpr int kLock = ATTR_LOCK;
constexpr int kForceLock = ATTR_FORCE | ATTR_LOCK;
constexpr int kWeak = ATTR_WEAK;

// The Apple model rule: a model the model database knows sets model, OS,
// device type and vendor; any other model text is stored as it is.
void apple_model(nic_record *r, const char *model) {
  if (model == nullptr) return;
  adb_info info{};
  if (!adb_lookup(model, &info)) {
    nic_set_str(r, "mdl", model, kPlain);
    return;
  }
  nic_set_str(r, "mdl", info.name, kForceLock);
  if (info.os[0] != '\0') {
    // The OS is written only when the record's current "os" does not already contain the database
    // OS, ignoring case, so a stored "iOS 17" is kept when the database says "iOS".
    const char *os = json_get_str(r->attrs, "os");
    if (os == nullptr || strcasestr(os, info.os) == nullptr)
      nic_set_str(r, "os", info.os, kForceLock);
  }
  if (info.devtype[0] != '\0') nic_set_str(r, "devtype", info.devtype, kPlain);
  nic_set_str(r, "vdr", "Apple", kForceLock);
}

// A missing TXT key comes back null from json_get_str and is skipped, so the record's field keeps
// its value.
void set_if(nic_record *r, const char *key, const char *value, int flags) {
  if (value != nullptr) nic_set_str(r, key, value, flags);
}

void web_handler(nic_record *r, const cJSON *txt) {
  const char *mac = json_get_str(txt, "mac_address");
  uint8_t bytes[MAC_LEN];
  // The MAC is stored only when it passes both the text check and parsing; the vendor from
  // udb_lookup is then stored with the weak flag, and only when the lookup returns more than 0.
  if (mac_str_valid(mac) && mac_parse(mac, bytes)) {
    nic_set_str(r, "mac", mac, kPlain);
    char vendor[64];
    if (udb_lookup(bytes, vendor, sizeof vendor) > 0) nic_set_str(r, "vdr", vendor, kWeak);
  }
  set_if(r, "sn", json_get_str(txt, "serial"), kPlain);
}

void printer_handler(nic_record *r, const cJSON *txt) {
  nic_set_str(r, "devtype", "Printer", kPlain);
  const char *mfg = json_get_str(txt, "usb_MFG");
  // The vendor comes from usb_MFG when present, otherwise from "ty".
  set_if(r, "vdr", mfg ? mfg : json_get_str(txt, "ty"), kPlain);
  set_if(r, "mdl", json_get_str(txt, "usb_MDL"), kPlain);
}

void scanner_handler(nic_record *r, const cJSON *txt) {
  nic_set_str(r, "devtype", "Scanner", kPlain);
  set_if(r, "vdr", json_get_str(txt, "mfg"), kPlain);
  set_if(r, "mdl", json_get_str(txt, "mdl"), kPlain);
}

// The model code comes from the "am" key and goes through the model database rule.
void raop_handler(nic_record *r, const cJSON *txt) { apple_model(r, json_get_str(txt, "am")); }

void airplay_handler(nic_record *r, const cJSON *txt) {
  set_if(r, "sn", json_get_str(txt, "serialNumber"), kPlain);
}

void mi_connect_handler(nic_record *r, const cJSON *txt) {
  nic_set_str(r, "vdr", "XiaoMi", kLock);
  set_if(r, "mdl", json_get_str(txt, "name"), kPlain);
}

void googlecast_handler(nic_record *r, const cJSON *txt) {
  // "fn" goes through the same model rule, so a name the database lacks is stored as model text
  // without flags.
  apple_model(r, json_get_str(txt, "fn"));
}

// Services with no keys of their own: srv_txt_identify has already applied the generic "model" and
// "vendor" keys before calling this.
void common_handler(nic_record *, const cJSON *) {}

using txt_handler = void (*)(nic_record *, const cJSON *);

struct srv_handler_row {
  const char *name;
  txt_handler handler;
};

// Rows are tried in order with srv_name_matches and the first match wins, so "_ipp" does not take
// "_ipps._tcp": the character after the name must be '.'.
const srv_handler_row srv_handler_table[] = {
    {"_http", web_handler},
    {"_ipp", printer_handler},
    {"_ipps", printer_handler},
    {"_printer", printer_handler},
    {"_pdl-datastream", printer_handler},
    {"_scanner", scanner_handler},
    {"_raop", raop_handler},
    {"_airplay", airplay_handler},
    {"_mi-connect", mi_connect_handler},
    {"_googlecast", googlecast_handler},
    {"_dosvc", common_handler},
    {"_nvstream_dbd", common_handler},
    {"_teamviewer", common_handler},
    {"_rfb", common_handler},
    {"_ftp", common_handler},
    {"_smb", common_handler},
    {"_uscan", common_handler},
    {"_leboremote", common_handler},
    {"_companion-link", common_handler},
    {"_workstation", common_handler},
    {"_sleep-proxy", common_handler},
};
static_assert(sizeof srv_handler_table / sizeof srv_handler_table[0] == 21, "21 services");

// Points of one service: up to four (index, points) pairs per array.
struct points {
  // Each row holds two slots for categories and two for OS families; -1 marks an empty slot, which
  // the scoring loop skips.
  int cat;  // -1: none
  int n;
};
struct srv_score_row {
  const char *name;
  points dc[2];
  points of[2];
};

constexpr points none{-1, 0};

// These macros fill the fixed two-slot arrays, padding unused slots with none.
#define DC1(c, n) {{c, n}, none}
#define DC2(c1, n1, c2, n2) {{c1, n1}, {c2, n2}}
#define OF0 {none, none}
#define OF1(o, n) {{o, n}, none}
#define OF2(o1, n1, o2, n2) {{o1, n1}, {o2, n2}}

// Example: a host advertising "_airplay._tcp" gains 1 for CAT_TV and 1 for CAT_PC, plus 1 each for
// OS_MACOS and OS_IOS.
const srv_score_row srv_score_table[] = {
    {"_dkapi", DC1(CAT_SMART_HOME, 5), OF0},
    {"_aqara-setup", DC1(CAT_SMART_HOME, 5), OF0},
    {"_miio", DC1(CAT_SMART_HOME, 5), OF0},
    {"_philipshue", DC1(CAT_SMART_HOME, 5), OF0},
    {"_withings-aura-bridge", DC1(CAT_SMART_HOME, 5), OF0},
    {"_dvl-deviceapi", DC1(CAT_SMART_HOME, 1), OF0},
    {"_dvl-plcnetapi", DC1(CAT_SMART_HOME, 1), OF0},
    {"_mqtt", DC1(CAT_SMART_HOME, 1), OF0},
    {"_sonos", DC1(CAT_AUDIO, 5), OF0},
    {"_spotify-connect", DC1(CAT_AUDIO, 5), OF0},
    {"_amazonecho-remote", DC1(CAT_AUDIO, 5), OF0},
    {"_bose", DC1(CAT_AUDIO, 5), OF0},
    {"_nfs", DC1(CAT_NAS, 5), OF0},
    {"_readynas", DC1(CAT_NAS, 5), OF0},
    {"_amzn-wplay", DC1(CAT_TV, 5), OF0},
    {"_mediaremotetv", DC1(CAT_TV, 5), OF0},
    {"_androidtvremote", DC1(CAT_TV, 5), OF0},
    {"_androidtvremote2", DC1(CAT_TV, 5), OF0},
    {"_appletv-v2", DC1(CAT_TV, 5), OF0},
    {"_googlecast", DC1(CAT_TV, 1), OF0},
    {"_leboremote", DC1(CAT_TV, 1), OF0},
    {"_fax-ipp", DC1(CAT_MFP, 5), OF0},
    {"_ipp", DC1(CAT_MFP, 5), OF0},
    {"_ipps", DC1(CAT_MFP, 5), OF0},
    {"_ippusb", DC1(CAT_MFP, 5), OF0},
    {"_printer", DC1(CAT_MFP, 5), OF0},
    {"_scanner", DC1(CAT_MFP, 5), OF0},
    {"_pdl-datastream", DC1(CAT_MFP, 5), OF0},
    {"_scan-target", DC1(CAT_MFP, 5), OF0},
    {"_uscan", DC1(CAT_MFP, 5), OF0},
    {"_uscans", DC1(CAT_MFP, 5), OF0},
    {"_canon-bjnp1", DC1(CAT_CAMERA, 5), OF0},
    {"_canon-chmp", DC1(CAT_CAMERA, 5), OF0},
    {"_ptp", DC1(CAT_CAMERA, 5), OF0},
    {"_tplink", DC1(CAT_NETWORK, 5), OF0},
    {"_csco-sb", DC1(CAT_NETWORK, 3), OF0},
    {"_teamviewer", DC1(CAT_PC, 5), OF0},
    {"_nvstream_dbd", DC1(CAT_PC, 1), OF0},
    {"_bcbonjour", DC1(CAT_PC, 1), OF1(OS_MACOS, 1)},
    {"_sketchmirror", DC1(CAT_PC, 1), OF1(OS_MACOS, 1)},
    {"_ica-networking", DC1(CAT_PC, 1), OF1(OS_MACOS, 1)},
    {"_ichat", DC1(CAT_PC, 1), OF1(OS_MACOS, 1)},
    {"_windows_mcc", DC1(CAT_PC, 1), OF1(OS_WINDOWS, 5)},
    {"_adb-tls-connect", DC1(CAT_MOBILE, 1), OF1(OS_ANDROID, 5)},
    {"_esfileshare", DC1(CAT_MOBILE, 1), OF1(OS_ANDROID, 1)},
    {"_esdevice", DC1(CAT_MOBILE, 1), OF1(OS_ANDROID, 1)},
    {"_airdroid", DC1(CAT_MOBILE, 1), OF0},
    {"_airdrop", DC1(CAT_MOBILE, 1), OF1(OS_IOS, 1)},
    {"_keynotecontrol", DC1(CAT_MOBILE, 1), OF1(OS_IOS, 1)},
    {"_keynotepair", DC1(CAT_MOBILE, 1), OF1(OS_IOS, 1)},
    {"_apple-mobdev", DC1(CAT_MOBILE, 3), OF1(OS_IOS, 3)},
    {"_apple-mobdev2", DC1(CAT_MOBILE, 3), OF1(OS_IOS, 3)},
    {"_hap", {none, none}, OF2(OS_MACOS, 3, OS_IOS, 3)},
    {"_homekit", {none, none}, OF2(OS_MACOS, 3, OS_IOS, 3)},
    {"_airplay", DC2(CAT_TV, 1, CAT_PC, 1), OF2(OS_MACOS, 1, OS_IOS, 1)},
    {"_sleep-proxy", DC2(CAT_PC, 1, CAT_MOBILE, 1), OF2(OS_MACOS, 1, OS_IOS, 1)},
    {"_airport", DC2(CAT_PC, 1, CAT_MOBILE, 1), OF2(OS_MACOS, 1, OS_IOS, 1)},
};
static_assert(sizeof srv_score_table / sizeof srv_score_table[0] == 57, "57 services");

#undef DC1
#undef DC2
#undef OF0
#undef OF1
#undef OF2

}  // namespace

// "_ipp._tcp.local" against "_ipp": n is 4 and service[4] is '.', so 1; "_ipps._tcp" has 's'
// there, so 0. When service is shorter than name, strncmp fails first, so service[n] is never
// read.
int srv_name_matches(const char *service, const char *name) {
  if (service == nullptr || name == nullptr) return 0;
  const size_t n = strlen(name);
  return strncmp(service, name, n) == 0 && service[n] == '.' ? 1 : 0;
}

void srv_txt_identify(nic_record *r, const char *service, const cJSON *txt) {
  if (r == nullptr || service == nullptr || txt == nullptr) return;
  for (const srv_handler_row &row : srv_handler_table) {
    if (!srv_name_matches(service, row.name)) continue;
    // The generic "model" and "vendor" keys are applied for every listed service before its
    // handler, so a handler writing the same field has the last word.
    apple_model(r, json_get_str(txt, "model"));
    set_if(r, "vdr", json_get_str(txt, "vendor"), kPlain);
    // Only the first matching row runs; later rows are never consulted for this service.
    row.handler(r, txt);
    return;
  }
}

void srv_list_score(const cJSON *list, int32_t dcs[DEVCAT_COUNT], int32_t ofs[OSFAMILY_COUNT]) {
  // Points are added to what the caller's arrays already hold; nothing is zeroed here.
  if (!cJSON_IsArray(list) || dcs == nullptr || ofs == nullptr) return;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, list) {
    // Elements that are not strings, or are empty, give no points.
    if (!cJSON_IsString(el) || el->valuestring == nullptr || el->valuestring[0] == '\0') continue;
    for (const srv_score_row &row : srv_score_table) {
      if (!srv_name_matches(el->valuestring, row.name)) continue;
      for (const points &p : row.dc)
        if (p.cat >= 0) dcs[p.cat] += p.n;
      for (const points &p : row.of)
        if (p.cat >= 0) ofs[p.cat] += p.n;
      // One row per list element, but repeated elements each count: ["_ipp._tcp", "_ipp._tcp"]
      // adds 10 to dcs[CAT_MFP].
      break;
    }
  }
}
