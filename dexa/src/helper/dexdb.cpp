// The three device databases.
#include "helper/dexdb.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "helper/xor_key.h"
#include "utils/addr.h"
#include "utils/cmd.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"

// Indexed by the family numbers of the references, 0 to PDB_FAMILY_MAX; dump_prl prints entry 0
// for a number outside that range.
const char *const pdb_osfamily_names[PDB_FAMILY_MAX + 1] = {
    "Unknown", "Windows", "Linux",      "MacOS",   "BSD",        "Unix", "Android",
    "iOS",     "Harmony OS", "ChromeOS", "BlackBerry OS", "RTOS", "BeOS", "OS/2"};

namespace {

// ---- files ----

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// The path of a database file in the share folder; empty when there is no
// share folder or the path does not fit.
std::string db_path(const char *file) {
  const char *share = config_get()->share_dir;
  if (share[0] == '\0') return {};
  std::string p = std::string(share) + "/" + file;
  // A path of 256 characters or more comes back empty, which read_db logs as no share folder.
  return p.size() < 256 ? p : std::string();
}

// A database file's contents; null, with the reason logged, when it cannot
// be read or decoded (dexa then recognises devices without it).
JsonPtr read_db(const char *file, dexdb_kind kind) {
  const std::string path = db_path(file);
  if (path.empty()) {
    vlog_warn("Device database %s not loaded: no share folder\n", file);
    return JsonPtr(nullptr, cJSON_Delete);
  }
  // Checked first so that the log gives errno's reason; a failure after this is logged only as not
  // a database file.
  if (access(path.c_str(), R_OK) != 0) {
    vlog_warn("Device database %s not loaded: %s\n", path.c_str(), strerror(errno));
    return JsonPtr(nullptr, cJSON_Delete);
  }
  JsonPtr doc(dexdb_read_file(path.c_str(), kind), cJSON_Delete);
  if (!doc || !cJSON_IsObject(doc.get())) {
    vlog_warn("Device database %s not loaded: not a database file\n", path.c_str());
    return JsonPtr(nullptr, cJSON_Delete);
  }
  return doc;
}

// Owns the xor_key built from the kind's table and frees it on every return of dexdb_read_file;
// kind indexes kDexdbKeys, so it must be one of the three dexdb_kind values.
struct Key {
  xor_key *k;
  explicit Key(dexdb_kind kind) : k(xor_key_new(kDexdbKeys[kind].data(), DEXDB_KEY_LEN)) {}
  ~Key() { xor_key_free(k); }
};

// ---- PRL database ----

struct Prl {
  int32_t family;
  std::vector<int32_t> opts;
};

// Tried by every match before the loaded ones; pdb_load skips a loaded list equal to one of these,
// so the file can only add references.
const Prl kBuiltinPrls[] = {
    {1, {1, 3, 6, 15, 31, 33, 43, 44, 46, 47, 119, 121, 249, 252}},
    {2, {1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42, 249, 33, 252}},
    {2, {1, 2, 6, 12, 15, 26, 28, 121, 3, 33, 40, 41, 42, 119, 249, 252, 17}},
    {2, {1, 28, 2, 3, 15, 6, 119, 12, 44, 47, 26, 121, 42}},
    {3, {1, 121, 3, 6, 15, 119, 252, 95, 44, 46}},
    {3, {1, 121, 3, 6, 15, 108, 114, 119, 252, 95, 44, 46}},
    {7, {1, 121, 3, 6, 15, 108, 114, 119, 252}},
    {6, {1, 3, 6, 15, 26, 28, 51, 58, 59, 43, 114, 108}},
    {6, {1, 3, 6, 15, 26, 28, 51, 58, 59, 43}},
    {6, {1, 3, 6, 15, 26, 28, 51, 58, 59}},
};

std::shared_mutex g_pdb_mu;
std::vector<Prl> g_pdb_extra;

// The option list of a member name: decimal numbers separated by ','.
bool parse_prl_name(const char *name, std::vector<int32_t> &opts) {
  // Each item is read as a decimal number and an empty one as 0: "1,,3" gives {1, 0, 3}; any other
  // character fails the name.
  opts.clear();
  int64_t cur = 0;
  for (const char *p = name;; p++) {
    if (*p >= '0' && *p <= '9') {
      cur = cur * 10 + (*p - '0');
      if (cur > INT32_MAX) return false;
    } else if (*p == ',' || *p == '\0') {
      // A push beyond PDB_OPTS_MAX values fails the name instead of cutting the list.
      if (opts.size() >= static_cast<size_t>(PDB_OPTS_MAX)) return false;
      opts.push_back(static_cast<int32_t>(cur));
      cur = 0;
      if (*p == '\0') return true;
    } else {
      return false;
    }
  }
}

bool is_builtin(const std::vector<int32_t> &opts) {
  for (const Prl &r : kBuiltinPrls)
    if (r.opts == opts) return true;
  return false;
}

// How many of the host's options the reference holds too, each value of
// the reference counted once per occurrence.
size_t shared_options(const std::vector<int32_t> &ref, const std::vector<int32_t> &host) {
  // Counts the common part of the two lists with repeats: with ref {1, 3, 3} and host {3, 3, 3,
  // 1}, the third 3 finds nothing left and the result is 3.
  std::unordered_map<int32_t, int> left;
  for (int32_t v : ref) left[v]++;
  size_t shared = 0;
  for (int32_t v : host) {
    auto it = left.find(v);
    if (it != left.end() && it->second > 0) {
      it->second--;
      shared++;
    }
  }
  return shared;
}

void dump_prl(FILE *out, const Prl &r) {
  const int f = r.family >= 0 && r.family <= PDB_FAMILY_MAX ? r.family : 0;
  fprintf(out, "%d (%s), {", static_cast<int>(r.family), pdb_osfamily_names[f]);
  for (size_t i = 0; i < r.opts.size(); i++) fprintf(out, i ? ",%d" : "%d", static_cast<int>(r.opts[i]));
  fprintf(out, "} (%d)\n", static_cast<int>(r.opts.size()));
}

// ---- model database ----

struct AdbEntry {
  std::string name, os, devtype;
};
std::shared_mutex g_adb_mu;
std::unordered_map<std::string, AdbEntry> g_adb;  // key: identifier, at most 31 characters

std::string cut(const char *s, size_t max) { return std::string(s, strnlen(s, max)); }

// As cut, never ending inside a UTF-8 sequence.
std::string cut_utf8(const char *s, size_t max) {
  size_t n = strnlen(s, max);
  // Only when strnlen stopped at max: n steps back over continuation bytes to a lead byte, which
  // is then left out. With max 63 and a two-byte character at bytes 62 and 63, 62 bytes are kept.
  if (s[n] != '\0')
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s, n);
}

// ---- OUI database ----

std::shared_mutex g_udb_mu;
std::unordered_map<uint32_t, std::string> g_udb;

// Packs the three bytes into one number: {0x00, 0x1A, 0x2B} gives 0x001A2B.
uint32_t oui_key(const uint8_t b[3]) { return uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2]; }

}  // namespace

cJSON *dexdb_read_file(const char *path, dexdb_kind kind) {
  if (path == nullptr) return nullptr;
  // The "e" mode flag asks glibc to open the file with close-on-exec.
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "rbe"), fclose);
  if (!f) return nullptr;
  size_t len = 0;
  std::unique_ptr<char, void (*)(void *)> raw(stream_read_all(f.get(), &len), free);
  if (!raw || len == 0) return nullptr;
  Key key(kind);
  size_t out_len = 0;
  std::unique_ptr<uint8_t, void (*)(void *)> plain(
      xor_key_decode_buf(key.k, 0, reinterpret_cast<const uint8_t *>(raw.get()), len, &out_len),
      free);
  if (!plain) return nullptr;
  // Parsed with the decoded length, so the buffer needs no terminator.
  return cJSON_ParseWithLength(reinterpret_cast<const char *>(plain.get()), out_len);
}

std::string dexdb_scramble(const std::string &bytes, dexdb_kind kind) {
  std::string out(bytes);
  const dexdb_key_table &k = kDexdbKeys[kind];
  // Byte i is XORed with table byte i mod 1024, so applying it twice gives back the input; byte
  // 1025 uses table byte 1.
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^ k[i % DEXDB_KEY_LEN]);
  return out;
}

// ---- PRL database ----

int pdb_init() { return 0; }

// Builds the new list apart and swaps it in under the write lock, so pdb_match sees the old or the
// new list, never a partial one. A member's name is its option list; its "os_family" must be a
// number 0 to PDB_FAMILY_MAX, cut to an integer (2.7 gives 2). Returns how many references were
// kept.
int pdb_load() {
  JsonPtr doc = read_db("dexdb.pdb", DEXDB_PDB);
  if (!doc || !cJSON_IsObject(doc.get())) return 0;  // the previous references stay
  std::vector<Prl> kept;
  const cJSON *m = nullptr;
  cJSON_ArrayForEach(m, doc.get()) {
    if (m->string == nullptr || m->string[0] == '\0' || !cJSON_IsObject(m)) continue;
    const cJSON *fam = cJSON_GetObjectItem(m, "os_family");
    if (!cJSON_IsNumber(fam) || !(fam->valuedouble >= 0 && fam->valuedouble <= PDB_FAMILY_MAX))
      continue;
    Prl r{static_cast<int32_t>(fam->valuedouble), {}};
    // Lists equal to a built-in one are dropped; duplicates among the file's own members are all
    // kept.
    if (!parse_prl_name(m->string, r.opts) || is_builtin(r.opts)) continue;
    kept.push_back(std::move(r));
  }
  std::unique_lock<std::shared_mutex> lock(g_pdb_mu);
  g_pdb_extra = std::move(kept);
  return static_cast<int>(g_pdb_extra.size());
}

// Every reference sharing at least two thirds of the host's options is scored by int_list_diff;
// the lowest score wins, and on a tie the first one tried, built-ins before loaded ones. Family is
// zeroed first so that every failure leaves 0.
int pdb_match(const cJSON *opts, int *family, int *distance) {
  if (family) *family = 0;
  if (!cJSON_IsArray(opts)) return -1;
  std::vector<int32_t> host;
  const cJSON *el = nullptr;
  cJSON_ArrayForEach(el, opts) {
    if (!cJSON_IsNumber(el) || host.size() >= static_cast<size_t>(PDB_OPTS_MAX)) return -1;
    const double d = el->valuedouble;
    if (!(d >= 1 && d <= 255) || d != std::floor(d)) return -1;
    host.push_back(static_cast<int32_t>(d));
  }
  int best_family = 0;
  long best = -1;
  // With 6 host options, a reference sharing 3 fails the test below (9 < 12) and one sharing 4
  // passes (12 = 12); an empty host list lets every reference through.
  auto compare = [&](const Prl &ref) {
    // A reference that holds less than two thirds of what the host asks for
    // is another client's list, however few edits separate it: a short list
    // contained in a longer one would otherwise win on its few insertions.
    if (3 * shared_options(ref.opts, host) < 2 * host.size()) return;
    int changes = 0, moves = 0;
    // A reference whose comparison fails is skipped, not scored.
    if (int_list_diff(ref.opts.data(), ref.opts.size(), host.data(), host.size(), &changes,
                      &moves) != 0)
      return;
    // One change and two moves give 102, so even 99 moves rank before one more change.
    const long d = 100L * changes + moves;
    if (best < 0 || d < best) {
      best = d;
      best_family = ref.family;
    }
  };
  for (const Prl &r : kBuiltinPrls) compare(r);
  {
    std::shared_lock<std::shared_mutex> lock(g_pdb_mu);
    for (const Prl &r : g_pdb_extra) compare(r);
  }
  // No reference passed the test and scored: -1 with family left at 0.
  if (best < 0) return -1;
  if (family) *family = best_family;
  if (distance) *distance = static_cast<int>(best);
  return 0;
}

int pdb_clear() {
  std::unique_lock<std::shared_mutex> lock(g_pdb_mu);
  g_pdb_extra.clear();
  return 0;
}

void pdb_deinit() { pdb_clear(); }

int pdb_extra_count() {
  std::shared_lock<std::shared_mutex> lock(g_pdb_mu);
  return static_cast<int>(g_pdb_extra.size());
}

void pdb_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  fprintf(out, "Reference PRLs (%d):\n", static_cast<int>(sizeof kBuiltinPrls / sizeof kBuiltinPrls[0]));
  for (const Prl &r : kBuiltinPrls) dump_prl(out, r);
  std::shared_lock<std::shared_mutex> lock(g_pdb_mu);
  fprintf(out, "\nExtra Reference PRLs (%d):\n", static_cast<int>(g_pdb_extra.size()));
  for (const Prl &r : g_pdb_extra) dump_prl(out, r);
}

// ---- model database ----

int adb_init() { return 0; }

// With no share folder it returns 0 and keeps the current table; otherwise the table is cleared
// first, so a file that cannot be read leaves it empty.
int adb_load() {
  if (config_get()->share_dir[0] == '\0') return 0;
  std::unique_lock<std::shared_mutex> lock(g_adb_mu);
  g_adb.clear();
  JsonPtr doc = read_db("dexdb.adb", DEXDB_ADB);
  if (!doc || !cJSON_IsObject(doc.get())) return 0;
  int added = 0;
  const cJSON *group = nullptr;
  cJSON_ArrayForEach(group, doc.get()) {
    if (group->string == nullptr || group->string[0] == '\0' || !cJSON_IsObject(group)) continue;
    const cJSON *info = cJSON_GetObjectItemCaseSensitive(group, "_info");
    const char *os = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info, "os"));
    const char *dt = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(info, "devtype"));
    // Each group's "_info" gives the os and device type of all its identifiers, each cut to 15
    // characters.
    const std::string g_os = os ? cut(os, 15) : "", g_dt = dt ? cut(dt, 15) : "";
    const cJSON *series = nullptr;
    cJSON_ArrayForEach(series, group) {
      if (series->string == nullptr || strcmp(series->string, "_info") == 0 ||
          !cJSON_IsObject(series))
        continue;
      const cJSON *model = nullptr;
      cJSON_ArrayForEach(model, series) {
        if (!cJSON_IsArray(model) || model->string == nullptr) continue;
        const std::string s = series->string, mo = model->string;
        // Series and model are joined by a space when both are set, else whichever is set: series
        // "S" and model "2" give "S 2".
        std::string name = !s.empty() && !mo.empty() ? s + " " + mo : !s.empty() ? s : mo;
        name = cut(name.c_str(), 63);
        const cJSON *id = nullptr;
        cJSON_ArrayForEach(id, model) {
          if (!cJSON_IsString(id) || id->valuestring[0] == '\0') continue;
          // The key is the group name followed by the identifier, cut to 31 characters: group "G"
          // and identifier "1,2" give "G1,2"; the first identifier to take a key keeps it.
          const std::string key = cut((std::string(group->string) + id->valuestring).c_str(), 31);
          if (key.empty() || name.empty() || g_adb.count(key)) continue;
          g_adb.emplace(key, AdbEntry{name, g_os, g_dt});
          added++;
        }
      }
    }
  }
  return added;
}

int adb_lookup(const char *model, adb_info *out) {
  if (model == nullptr || out == nullptr) return 0;
  // A six-character prefix, in any case, is skipped before the 31-character cut, so a model given
  // with or without it finds the same key.
  if (strncasecmp(model, "Apple ", 6) == 0) model += 6;
  const std::string key = cut(model, 31);
  std::shared_lock<std::shared_mutex> lock(g_adb_mu);
  auto it = g_adb.find(key);
  if (it == g_adb.end()) return 0;
  // snprintf cuts to the fixed fields, which hold exactly what adb_load kept: 63, 15 and 15
  // characters.
  snprintf(out->name, sizeof out->name, "%s", it->second.name.c_str());
  snprintf(out->os, sizeof out->os, "%s", it->second.os.c_str());
  snprintf(out->devtype, sizeof out->devtype, "%s", it->second.devtype.c_str());
  return 1;
}

int adb_clear() {
  std::unique_lock<std::shared_mutex> lock(g_adb_mu);
  g_adb.clear();
  return 0;
}

void adb_deinit() { adb_clear(); }

void adb_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  std::shared_lock<std::shared_mutex> lock(g_adb_mu);
  fprintf(out, "Mid list (%d):\n", static_cast<int>(g_adb.size()));
  // The number printed is std::hash of the key cut to unsigned, which depends on the standard
  // library.
  for (const auto &kv : g_adb)
    fprintf(out, "  %s (%u): [%s] --> os: [%s], dev type: [%s]\n", kv.first.c_str(),
            static_cast<unsigned>(std::hash<std::string>{}(kv.first)), kv.second.name.c_str(),
            kv.second.os.c_str(), kv.second.devtype.c_str());
}

// ---- OUI database ----

int oui_parse(const char *text, uint8_t out[3]) {
  // Accepts "001A2B" (exactly six digits) or three groups of one or two digits joined by ':' or
  // '-', such as "0:1a-2B", which gives {0x00, 0x1A, 0x2B}; a full MAC fails at its third
  // separator.
  if (text == nullptr || out == nullptr) return -1;
  uint8_t b[3] = {0, 0, 0};
  size_t byte = 0, digits = 0, seps = 0, total = 0;
  for (const char *p = text; *p; p++) {
    const int v = hex_digit_value(*p);
    if (v >= 0) {
      // With a separator already seen, a third digit in a row fails the text, so each group holds
      // at most two.
      if (digits == 2) {  // a pair is full: the next byte starts (bare form)
        if (seps > 0 || ++byte >= 3) return -1;
        digits = 0;
      }
      b[byte] = static_cast<uint8_t>(b[byte] << 4 | v);
      digits++;
      total++;
    } else if (*p == ':' || *p == '-') {
      if (digits == 0 || ++byte >= 3) return -1;
      digits = 0;
      seps++;
    } else {
      return -1;
    }
  }
  // "1A2B" has no separator but only four digits and fails; "00:1A:" ends with an empty group and
  // fails.
  const bool bare = seps == 0 && total == 6;
  const bool grouped = seps == 2 && digits > 0;
  if (!bare && !grouped) return -1;
  memcpy(out, b, 3);
  return 0;
}

int udb_init() { return 0; }

// Each member is a vendor name, cut to 63 bytes on a UTF-8 boundary, whose "oui" array holds OUI
// texts; texts that do not parse are skipped. Clears first as adb_load does and returns 0 however
// many were loaded.
int udb_load() {
  if (config_get()->share_dir[0] == '\0') return 0;
  std::unique_lock<std::shared_mutex> lock(g_udb_mu);
  g_udb.clear();
  JsonPtr doc = read_db("dexdb.udb", DEXDB_UDB);
  if (!doc || !cJSON_IsObject(doc.get())) return 0;
  const cJSON *vendor = nullptr;
  cJSON_ArrayForEach(vendor, doc.get()) {
    if (vendor->string == nullptr || vendor->string[0] == '\0') continue;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(vendor, "oui");
    if (!cJSON_IsArray(list)) continue;
    const std::string name = cut_utf8(vendor->string, 63);
    const cJSON *o = nullptr;
    cJSON_ArrayForEach(o, list) {
      uint8_t b[3];
      if (!cJSON_IsString(o) || oui_parse(o->valuestring, b) != 0) continue;
      if (b[0] & 0x03) continue;  // multicast or locally administered
      g_udb.emplace(oui_key(b), name);  // the first vendor keeps it
    }
  }
  return 0;
}

size_t udb_lookup(const uint8_t oui[3], char *dst, size_t size) {
  if (oui == nullptr || dst == nullptr || size == 0) return 0;
  std::shared_lock<std::shared_mutex> lock(g_udb_mu);
  auto it = g_udb.find(oui_key(oui));
  if (it == g_udb.end()) return 0;
  // Copies at most size - 1 bytes and terminates; the return is the length copied, 0 when not
  // found.
  const size_t n = std::min(it->second.size(), size - 1);
  memcpy(dst, it->second.data(), n);
  dst[n] = '\0';
  return n;
}

size_t udb_lookup_text(const char *text, char *dst, size_t size) {
  uint8_t mac[6];
  // A full MAC is tried first, as oui_parse rejects it; the lookup then uses its first three
  // bytes.
  if (mac_parse(text, mac)) return udb_lookup(mac, dst, size);
  uint8_t oui[3];
  if (oui_parse(text, oui) != 0) return 0;
  return udb_lookup(oui, dst, size);
}

int udb_clear() {
  std::unique_lock<std::shared_mutex> lock(g_udb_mu);
  g_udb.clear();
  return 0;
}

void udb_deinit() { udb_clear(); }

void udb_dump(FILE *out) {
  if (out == nullptr) out = stdout;
  std::shared_lock<std::shared_mutex> lock(g_udb_mu);
  fprintf(out, "OUI list (%d):\n", static_cast<int>(g_udb.size()));
  for (const auto &kv : g_udb)
    fprintf(out, "  %02X:%02X:%02X: %s\n", kv.first >> 16 & 0xFF, kv.first >> 8 & 0xFF,
            kv.first & 0xFF, kv.second.c_str());
}
