// The user-agent parser: regexes.yaml read with libyaml, expressions compiled
// with PCRE2 (with JIT), templates with $1..$9 group references.
#include "helper/ua_parser.h"

// pcre2.h needs the code unit width before it is included; 8 selects the byte-string functions
// used below under their plain names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <yaml.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "helper/ua_prefilter.h"
#include "utils/json.h"
#include "vlog.h"

namespace {

// Bounds for hostile texts: match steps and backtracking depth per match.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 2000;
// At most 32 group references are expanded per template; once that is reached, a further "$1" is
// copied as literal text.
constexpr int kMaxRefs = 32;
// The match data holds group 0 plus 20 groups; an expression with more groups makes pcre2_match
// return 0, which parse handles.
constexpr int kGroups = 20;

enum { LIST_UA = 0, LIST_OS = 1, LIST_DEV = 2, LIST_NONE = -1 };
// Maps each list to its first slot in ua_result's fields; the counts (4 UA, 5 OS, 3 device) must
// agree with template_field's key names and ua_parse_json's field names.
const int kFieldBase[3] = {UA_FAMILY, OS_FAMILY, DEV_FAMILY};
const int kFieldCount[3] = {4, 5, 3};

struct Template {
  int field;      // index within its list
  bool has_ref;   // the text holds "$"
  std::string text;
};

struct CodeDeleter {
  void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};

struct Entry {
  std::unique_ptr<pcre2_code, CodeDeleter> re;
  std::vector<Template> templates;  // applied in reverse file order
  UaNeed need;  // what its matches hold, for the prefilter
};

// The field of a template key in a list, or -1.
int template_field(int list, const std::string &key) {
  static const char *const ua[] = {"family_replacement", "v1_replacement", "v2_replacement",
                                   "v3_replacement"};
  static const char *const os[] = {"os_replacement", "os_v1_replacement", "os_v2_replacement",
                                   "os_v3_replacement", "os_v4_replacement"};
  static const char *const dev[] = {"device_replacement", "brand_replacement",
                                    "model_replacement"};
  const char *const *names = list == LIST_UA ? ua : list == LIST_OS ? os : dev;
  for (int i = 0; i < kFieldCount[list]; i++)
    if (key == names[i]) return i;
  return -1;
}

// Per-thread match resources: a parse may run on any thread.
struct MatchState {
  // Any of the three may be null after creation; parse refuses without md or mc, while js is
  // optional.
  pcre2_match_data *md = pcre2_match_data_create(kGroups + 1, nullptr);
  pcre2_match_context *mc = pcre2_match_context_create(nullptr);
  // The JIT stack starts at 32 KiB and may grow to 512 KiB; without it JIT matching falls back to
  // the library's default stack.
  pcre2_jit_stack *js = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
  MatchState() {
    if (mc) {
      pcre2_set_match_limit(mc, kMatchLimit);
      pcre2_set_depth_limit(mc, kDepthLimit);
      if (js) pcre2_jit_stack_assign(mc, nullptr, js);
    }
  }
  ~MatchState() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
    pcre2_jit_stack_free(js);
  }
  MatchState(const MatchState &) = delete;
  MatchState &operator=(const MatchState &) = delete;
};

// Each thread gets its own state on first use, freed when the thread ends, so matches never share
// match data.
MatchState &match_state() {
  thread_local MatchState s;
  return s;
}

// Only groups 1 to rc-1 are returned; group 0, groups beyond rc, and unset groups all give "".
// With rc 3, n = 3 gives "".
std::string group_text(const char *subject, pcre2_match_data *md, int rc, int n) {
  if (n <= 0 || n >= rc) return {};
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  if (ov[2 * n] == PCRE2_UNSET) return {};
  return std::string(subject + ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
}

std::string trim(const std::string &s) {
  const char *ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // An all-whitespace text becomes "", which apply_match then treats as unset.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Applies a template; false when it holds the reference $0, which ends the
// templates of this match.
bool apply_template(const Template &t, const char *subject, pcre2_match_data *md, int rc,
                    std::string *out) {
  // Text without '$' is copied as it is, not trimmed; only expanded templates are trimmed.
  if (!t.has_ref) {
    *out = t.text;
    return true;
  }
  std::string r;
  int refs = 0;
  const std::string &s = t.text;
  for (size_t i = 0; i < s.size(); i++) {
    // A '$' at the end or before a non-digit is copied literally; only one digit is read, so "$12"
    // is group 1 followed by '2'.
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' && refs < kMaxRefs) {
      const int n = s[i + 1] - '0';
      // out is left untouched, so the field can still take its default group.
      if (n == 0) return false;
      r += group_text(subject, md, rc, n);
      refs++;
      i++;
    } else {
      r += s[i];
    }
  }
  *out = trim(r);
  return true;
}

class YamlReader {
 public:
  // ok_ records whether initialisation succeeded, so the destructor deletes only a parser that was
  // set up.
  YamlReader() { ok_ = yaml_parser_initialize(&p_) != 0; }
  ~YamlReader() {
    if (ok_) yaml_parser_delete(&p_);
  }
  YamlReader(const YamlReader &) = delete;
  YamlReader &operator=(const YamlReader &) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t *get() { return &p_; }

 private:
  yaml_parser_t p_;
  bool ok_;
};

}  // namespace

struct ua_parser {
  std::vector<Entry> lists[3];
  // Slots: the entries of the three lists one after the other.
  UaPrefilter prefilter;
  int base[4] = {0, 0, 0, 0};
};

namespace {

// Reads the document: a mapping whose keys holding "_parsers" select a list
// (a sequence of mappings: one entry each).
void read_yaml(ua_parser *p, yaml_parser_t *y) {
  // An entry's state resets when its mapping opens at depth 2 and is committed when that mapping
  // closes; list stays set until the next top-level "_parsers" key.
  int list = LIST_NONE;
  int depth = 0;         // mapping depth: 1 top level, 2 an entry
  bool want_key = false; // the next scalar at this depth is a key
  std::string key;
  bool have_regex = false;
  std::string regex;
  char flag = 0;
  std::vector<Template> templates;

  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(y, &ev)) {
      vlog_warn("YAML error in user-agent database: %s\n", y->problem ? y->problem : "?");
      return;
    }
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t *)> hold(&ev, yaml_event_delete);
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        return;
      case YAML_MAPPING_START_EVENT:
        depth++;
        want_key = true;
        if (depth == 2) {
          have_regex = false;
          regex.clear();
          flag = 0;
          templates.clear();
        }
        break;
      case YAML_MAPPING_END_EVENT:
        // Entries without a "regex" key are dropped, and so is any entry whose expression fails to
        // compile.
        if (depth == 2 && have_regex) {
          int err = 0;
          PCRE2_SIZE off = 0;
          // Only the first character of regex_flag counts, and only 'i' changes matching.
          uint32_t opts = flag == 'i' ? PCRE2_CASELESS : 0;
          pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                         opts, &err, &off, nullptr);
          if (re == nullptr) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            printf("pcre error: %d %s\n", static_cast<int>(off), reinterpret_cast<char *>(msg));
          } else {
            // A JIT failure is ignored here because pcre2_match then uses the interpreter.
            pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // the interpreter when JIT is missing
            // Expressions under a "_parsers" key of unknown kind are compiled, so errors are still
            // reported, then freed.
            if (list != LIST_NONE) {
              Entry e;
              e.re.reset(re);
              e.need = ua_need(regex, flag == 'i');
              e.templates = std::move(templates);
              p->lists[list].push_back(std::move(e));
            } else {
              pcre2_code_free(re);
            }
          }
          flag = 0;
        }
        depth--;
        want_key = true;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        break;
      case YAML_SCALAR_EVENT: {
        const std::string text(reinterpret_cast<const char *>(ev.data.scalar.value),
                               ev.data.scalar.length);
        if (want_key) {
          key = text;
          want_key = false;
          if (depth == 1 && key.find("_parsers") != std::string::npos) {
            // Only the first four characters choose the list: "user_agent_parsers", "os_parsers"
            // and "device_parsers" give UA, OS and device.
            list = key.compare(0, 4, "user") == 0   ? LIST_UA
                   : key.compare(0, 4, "os_p") == 0 ? LIST_OS
                   : key.compare(0, 4, "devi") == 0 ? LIST_DEV
                                                    : LIST_NONE;
            want_key = true;  // the value is a sequence, not a scalar
          }
          break;
        }
        // After a value the next scalar at this depth is a key again.
        want_key = true;
        // Values outside an entry mapping, such as top-level scalars, are ignored.
        if (depth != 2) break;
        if (key == "regex") {
          regex = text;
          have_regex = true;
        } else if (key == "regex_flag") {
          flag = text.empty() ? 0 : text[0];
        } else if (key.find("_replacement") != std::string::npos) {
          const int field = list == LIST_NONE ? -1 : template_field(list, key);
          if (list == LIST_NONE) {
            printf("unknown replacement type %s\n", key.c_str());
          } else if (field < 0) {
            if (list == LIST_DEV) printf("\t\t\tunknown repl type %s\n", key.c_str());
          } else {
            // Insertion at the front reverses file order, so with family then v1 in the file, v1
            // is applied first, and a "$0" template stops the templates that follow it in that
            // order.
            templates.insert(templates.begin(),
                             Template{field, text.find('$') != std::string::npos, text});
          }
        } else {
          printf("WARNING INVALID KEY TYPE *****");
        }
        break;
      }
      default:
        break;
    }
  }
}

// (Re)builds the prefilter over every entry read so far.
void build_prefilter(ua_parser *p) {
  // Slots run list after list, base[list] being a list's first slot: 3 UA, 2 OS and 4 device
  // entries give base {0, 3, 5, 9}. A later load appends entries, and this rebuild covers them
  // all.
  p->prefilter.clear();
  for (int list = 0; list < 3; list++) {
    p->base[list] = static_cast<int>(p->prefilter.slot_count());
    for (const Entry &e : p->lists[list]) p->prefilter.add(e.need);
  }
  p->base[3] = static_cast<int>(p->prefilter.slot_count());
  p->prefilter.build();
}

// Fills the fields of a list from a match of e.
void apply_match(const Entry &e, int list, const char *text, pcre2_match_data *md, int n,
                 std::string *fields) {
  for (const Template &t : e.templates) {
    std::string v;
    // A template holding "$0" stops this entry's remaining templates; fields already set keep
    // their values.
    if (!apply_template(t, text, md, n, &v)) break;
    fields[t.field] = std::move(v);
  }
  // Fields still empty take their default groups.
  for (int i = 0; i < kFieldCount[list]; i++) {
    if (!fields[i].empty()) continue;
    int g;
    // Device family and model take group 1 and brand takes group 0, which group_text returns as
    // "", so brand stays empty; UA and OS field i takes group i + 1.
    if (list == LIST_DEV)
      g = i == 0 || i == 2 ? 1 : 0;  // family and model from group 1; brand none
    else
      g = i + 1;
    fields[i] = group_text(text, md, n, g);
  }
}

// The first entry of each list that matches; with the prefilter, only the
// entries it lets through are tried.
int parse(const ua_parser *p, ua_result *r, const char *text, bool filtered) {
  if (p == nullptr || r == nullptr || text == nullptr) return 0;
  MatchState &ms = match_state();
  // Without match resources on this thread nothing is parsed and 0 is returned.
  if (ms.md == nullptr || ms.mc == nullptr) return 0;
  const size_t len = strlen(text);
  // Thread-local buffers are reused across calls so each parse does not allocate them again.
  thread_local std::string lower;
  thread_local UaScan scan;
  if (filtered) {
    lower.assign(text, len);
    // The prefilter scans an ASCII-lowercased copy alongside the original; the expressions still
    // match the original text.
    for (char &ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    p->prefilter.scan(text, lower.data(), len, &scan);
  }
  std::array<std::string, UA_FIELDS> f;
  int matched = 0;
  for (int list = 0; list < 3; list++) {
    const std::vector<Entry> &entries = p->lists[list];
    const int base = p->base[list], end = base + static_cast<int>(entries.size());
    // next gives the next slot from its start that the scan lets through; reaching end stops the
    // list. Slot s maps to entry s - base.
    for (int s = filtered ? p->prefilter.next(scan, base, end) : base; s < end;
         s = filtered ? p->prefilter.next(scan, s + 1, end) : s + 1) {
      const Entry &e = entries[static_cast<size_t>(s - base)];
      const int rc = pcre2_match(e.re.get(), reinterpret_cast<PCRE2_SPTR>(text), len, 0, 0, ms.md,
                                 ms.mc);
      if (rc == PCRE2_ERROR_NOMATCH) continue;
      if (rc < 0) {
        // A non-match error such as a reached limit only skips this expression, so a costly text
        // cannot stop the other lists.
        printf("PCRE Error %d\n", rc);  // a limit reached: try the next expression
        continue;
      }
      // With more than 20 groups pcre2_match returns 0; treating it as 21 lets group_text read
      // every pair the vector holds.
      const int n = rc == 0 ? kGroups + 1 : rc;  // 0: the vector was too small for all groups
      matched++;
      // f is passed from the list's first field, so apply_match indexes fields 0 to count - 1 of
      // that list.
      apply_match(e, list, text, ms.md, n, &f[static_cast<size_t>(kFieldBase[list])]);
      break;
    }
  }
  // When no list matched, r keeps its previous fields.
  if (matched == 0) return 0;
  // A list that did not match, or matched without a family, reports family "Other".
  for (int family : {UA_FAMILY, OS_FAMILY, DEV_FAMILY})
    if (f[static_cast<size_t>(family)].empty()) f[static_cast<size_t>(family)] = "Other";
  r->f = std::move(f);
  // The number of lists with a match, from 1 to 3.
  return matched;
}

// Guards only the init and free of g_parser; ua_global_parse_json reads it without the lock.
std::mutex g_global_mu;
ua_parser *g_parser = nullptr;

}  // namespace

ua_result *ua_result_new() { return new (std::nothrow) ua_result; }

void ua_result_clear(ua_result *r) {
  if (r == nullptr) return;
  for (std::string &s : r->f) s.clear();
}

void ua_result_free(ua_result *r) { delete r; }

ua_parser *ua_parser_new() { return new (std::nothrow) ua_parser; }

void ua_parser_free(ua_parser *p) { delete p; }

int ua_parser_load_string(ua_parser *p, const char *yaml, size_t len) {
  if (p == nullptr || yaml == nullptr) return 0;
  YamlReader y;
  if (!y.ok()) return 0;
  yaml_parser_set_input_string(y.get(), reinterpret_cast<const unsigned char *>(yaml), len);
  read_yaml(p, y.get());
  // Returns 1 even after a YAML error; the entries read before the error stay and are indexed.
  build_prefilter(p);
  return 1;
}

int ua_parser_load_file(ua_parser *p, FILE *f) {
  if (p == nullptr || f == nullptr) return 0;
  YamlReader y;
  if (!y.ok()) return 0;
  yaml_parser_set_input_file(y.get(), f);
  read_yaml(p, y.get());
  build_prefilter(p);
  return 1;
}

size_t ua_parser_count(const ua_parser *p, int list) {
  return p && list >= 0 && list < 3 ? p->lists[list].size() : 0;
}

int ua_parser_parse(const ua_parser *p, ua_result *r, const char *text) {
  return parse(p, r, text, true);
}

int ua_parser_parse_plain(const ua_parser *p, ua_result *r, const char *text) {
  return parse(p, r, text, false);
}

int ua_global_init() {
  std::lock_guard<std::mutex> lock(g_global_mu);
  // A second init returns -1 and keeps the parser already loaded.
  if (g_parser != nullptr) return -1;
  ua_parser *p = ua_parser_new();
  if (p == nullptr) return -1;
  // The load result is not checked; g_parser is set even when no entries were read.
  ua_parser_load_string(p, ua_regexes_yaml, ua_regexes_yaml_len());
  g_parser = p;
  return 0;
}

void ua_global_free() {
  std::lock_guard<std::mutex> lock(g_global_mu);
  ua_parser_free(g_parser);
  g_parser = nullptr;
}

cJSON *ua_parse_json(const ua_parser *p, const char *text) {
  if (p == nullptr || text == nullptr || *text == '\0') return nullptr;
  ua_result r;
  if (ua_parser_parse(p, &r, text) == 0) return nullptr;
  // The object is owned until release, so every early return deletes the half-built object.
  std::unique_ptr<cJSON, void (*)(cJSON *)> obj(cJSON_CreateObject(), cJSON_Delete);
  if (!obj) return nullptr;
  static const char *const ua_names[] = {"family", "major", "minor", "patch"};
  static const char *const os_names[] = {"family", "major", "minor", "patch", "patchMinor"};
  static const char *const dev_names[] = {"family", "brand", "model"};
  const char *const *names[3] = {ua_names, os_names, dev_names};
  const char *groups[3] = {"ua", "os", "dev"};
  for (int list = 0; list < 3; list++) {
    cJSON *g = cJSON_AddObjectToObject(obj.get(), groups[list]);
    if (g == nullptr) return nullptr;
    for (int i = 0; i < kFieldCount[list]; i++) {
      // Every field is written, empty ones as "", so each group always has all its names.
      const std::string &v = r.f[static_cast<size_t>(kFieldBase[list] + i)];
      if (cJSON_AddStringToObject(g, names[list][i], v.c_str()) == nullptr) return nullptr;
    }
  }
  if (cJSON_AddStringToObject(obj.get(), "uastr", text) == nullptr) return nullptr;
  return obj.release();
}

cJSON *ua_global_parse_json(const char *text) {
  // The parser is built at start-up and freed at exit, after every thread
  // that parses has stopped.
  return ua_parse_json(g_parser, text);
}

std::string ua_os_version_text(const cJSON *os, const std::string &family) {
  std::string text = family;
  const char *parts[] = {"major", "minor", "patch", "patchMinor"};
  for (size_t i = 0; i < 4; i++) {
    const char *v = json_get_str(os, parts[i]);
    // Parts stop at the first missing or empty one: "Android" with major "14", minor missing and
    // patch "2" gives "Android 14".
    if (v == nullptr || *v == '\0') break;
    text += (i == 0 ? " " : ".") + std::string(v);
  }
  return text;
}
