// Module nei: network experience figures.
#include "modules/nei.h"

#include "keelctl.h"
#include "modules/ctl.h"

namespace {

constexpr const char *kFile = "qoe_optimization";

// Object "<name>" of an object, or null.
const cJSON *member(const cJSON *object, const char *name) {
  // Returning null for anything that is not an object lets lookups chain through missing parts of
  // the file without checks at each step.
  return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// Sets element i of the pair array at doc.group.name from source."<row>"."<col>".
bool copy_pair(cJSON *doc, const char *group, const char *name, const cJSON *source,
               const char *col) {
  // Example: for group "mos", name "tot" and col "1", nei."0"."1" goes to mos.tot[0] and
  // nei."1"."1" goes to mos.tot[1]. A missing value leaves the template's 0. The new number
  // belongs to the array on success and is deleted on failure.
  cJSON *pair = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(doc, group), name);
  const char *rows[] = {"0", "1"};
  for (int i = 0; i < 2; i++) {
    const cJSON *v = ctl_number(member(source, rows[i]), col);
    if (!v) continue;
    cJSON *n = cJSON_CreateNumber(v->valuedouble);
    if (!n || !cJSON_ReplaceItemInArray(pair, i, n)) {
      cJSON_Delete(n);
      return false;
    }
  }
  return true;
}

}  // namespace

cJSON *nei_reading(const std::optional<std::string> &text) {
  // Every figure starts at 0, and this template is returned as is when the file is missing or is
  // not a JSON object.
  cjson_ptr doc(cJSON_Parse(
      "{\"mos\": {\"tot\": [0,0],\"pa\": [0,0],\"ex\": [0,0],\"hi\": [0,0],\"me\": [0,0],\"lo\": [0,0]},"
      "\"ping\": {\"sn\": 0,\"avg\": 0,\"sd\": 0,\"la\": 0,\"ji\": 0,\"pl\": 0,\"mos\": 0},"
      "\"pl\": {\"pa\": [0,0],\"ex\": [0,0],\"hi\": [0,0],\"me\": [0,0],\"lo\": [0,0]}}"));
  if (!doc) return nullptr;
  cjson_ptr file(text ? ctl_parse_json(*text) : nullptr);
  if (!cJSON_IsObject(file.get())) return doc.release();
  const cJSON *nei = member(file.get(), "nei");
  const cJSON *slp = member(file.get(), "slp");
  const cJSON *ping = member(file.get(), "ping");
  // Columns 1 to 6 of nei fill the mos pairs, and columns 0 to 4 of slp fill the pl pairs.
  const struct {
    const char *group, *name;
    const cJSON *source;
    const char *col;
  } pairs[] = {
      {"mos", "tot", nei, "1"}, {"mos", "pa", nei, "2"}, {"mos", "ex", nei, "3"},
      {"mos", "hi", nei, "4"},  {"mos", "me", nei, "5"}, {"mos", "lo", nei, "6"},
      {"pl", "pa", slp, "0"},   {"pl", "ex", slp, "1"},  {"pl", "hi", slp, "2"},
      {"pl", "me", slp, "3"},   {"pl", "lo", slp, "4"},
  };
  for (const auto &p : pairs)
    if (!copy_pair(doc.get(), p.group, p.name, p.source, p.col)) return nullptr;
  // The ping members "1" to "8" map by number to the ping figures, with "5" not read. A missing or
  // non-number member keeps 0.
  const struct {
    const char *name, *source;
  } figures[] = {{"sn", "1"}, {"mos", "2"}, {"avg", "3"}, {"sd", "4"},
                 {"pl", "6"}, {"la", "7"},  {"ji", "8"}};
  cJSON *out_ping = cJSON_GetObjectItemCaseSensitive(doc.get(), "ping");
  for (const auto &f : figures) {
    const cJSON *v = ctl_number(ping, f.source);
    if (v && !ctl_set_number(out_ping, f.name, v->valuedouble)) return nullptr;
  }
  return doc.release();
}

int nei_get(int, char **, cJSON **out) {
  cJSON *doc = nei_reading(ctl_read(kFile));
  // Any failure to build the document is reported as out of memory.
  if (!doc) return KEELCTL_NO_MEMORY;
  *out = doc;
  return KEELCTL_OK;
}

int mod_nei_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl nei <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {{"get", nei_get}, {nullptr, nullptr}};
  const argparse_option options[] = {OPT_HELP(), OPT_END()};
  keelctl_module_frame frame = {options, usages, "\nACTION:\n\n    get\n\nARGS:", nullptr, actions,
                                true, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}
