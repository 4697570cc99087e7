// Module st: the keel core's traffic figures and the game category.
#include "modules/st.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keelctl.h"
#include "modules/st/ipc.h"
#include "utils.h"
#include "vtools.h"

namespace {

// Reset at each run by mod_st_main.
st_option_record g_st;
// Used by st_get and, unlike g_st, not reset by mod_st_main.
st_paths g_paths;

// Tells st_set whether --en was given, so that an absent flag can default to enabling.
int record_en(struct argparse *, const struct argparse_option *) {
  g_st.en_given = 1;
  return 0;
}

// The file's whole text, trimmed, as JSON; null when unreadable or not JSON.
cjson_ptr read_json(const char *path) {
  std::string text;
  if (file_read_all(path, &text) != 0) return nullptr;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  const char *t = v_trim(buf.data());
  return cjson_ptr(cJSON_Parse(t));
}

// Returns without touching out when the member is missing or is not an array, so the caller's
// zeros stay in place.
void pair_from(const cJSON *doc, const char *name, uint64_t out[2]) {
  const cJSON *a = cJSON_GetObjectItemCaseSensitive(doc, name);
  if (!cJSON_IsArray(a)) return;
  json_getUint64(a, "0", &out[0]);
  json_getUint64(a, "1", &out[1]);
}

// Writes into arrays the template already holds; false when the member is absent or a write fails.
bool set_pair(cJSON *parent, const char *name, const uint64_t v[2]) {
  cJSON *a = cJSON_GetObjectItemCaseSensitive(parent, name);
  return a && json_setUint64(a, "0", v[0]) == 0 && json_setUint64(a, "1", v[1]) == 0;
}

// One exchange; the reply parsed with status 0, or false.
bool ask(const std::vector<uint8_t> &request, std::vector<uint8_t> *buf, keel_ctrl_reply *r) {
  // A transport failure, an unparseable reply and a nonzero status all give false.
  if (st_send(request, buf) != 0) return false;
  return keel_ctrl_reply_parse(buf->data(), buf->size(), r) && r->status == 0;
}

// The host's object from its record, with its counters; null when the
// counters cannot be had (the host is left out).
cJSON *host_json(const uint8_t *rec) {
  std::vector<uint8_t> buf;
  keel_ctrl_reply r;
  // The request carries only the 6-byte MAC; the reply must be exactly one counters record.
  if (!ask(keel_ctrl_request(KEEL_CTRL_COUNTERS, rec, 6), &buf, &r) ||
      r.data_len != kKeelCountersLen || keel_ctrl_records(r, kKeelCountersLen) != 1)
    return nullptr;
  // tot comes from bytes 0-15 of the counters and ga from bytes 96-111; memcpy avoids unaligned
  // reads.
  uint64_t tot[2], ga[2];
  memcpy(&tot[0], r.data, 8);
  memcpy(&tot[1], r.data + 8, 8);
  memcpy(&ga[0], r.data + 96, 8);
  memcpy(&ga[1], r.data + 104, 8);
  char text[64];
  cjson_ptr h(cJSON_CreateObject());
  if (!h || !cJSON_AddStringToObject(h.get(), "m", v_mac_str(rec, text, sizeof text)))
    return nullptr;
  if (!v_ip4_isAny(rec + 6) &&
      !cJSON_AddStringToObject(h.get(), "ip", v_ip4_str(rec + 6, text, sizeof text)))
    return nullptr;
  if (!v_ip6_isAny(rec + 10) &&
      !cJSON_AddStringToObject(h.get(), "ip6", v_ip6_str(rec + 10, text, sizeof text)))
    return nullptr;
  cJSON *bytes = cJSON_AddObjectToObject(h.get(), "bytes");
  cJSON *t = bytes ? cJSON_AddArrayToObject(bytes, "tot") : nullptr;
  cJSON *g = bytes ? cJSON_AddArrayToObject(bytes, "ga") : nullptr;
  // A null name appends to the array; a nonzero result from any append drops the host.
  if (!t || !g || json_setUint64(t, nullptr, tot[0]) || json_setUint64(t, nullptr, tot[1]) ||
      json_setUint64(g, nullptr, ga[0]) || json_setUint64(g, nullptr, ga[1]))
    return nullptr;
  return h.release();
}

}  // namespace

st_option_record &st_current_options() { return g_st; }

// All fields start at zero: a missing qos_traffic or monitor2 file leaves its figures at 0, but a
// monitor file that cannot be opened fails the call.
int st_read_stats(const st_paths &paths, st_stats *s) {
  memset(s, 0, sizeof *s);
  if (cjson_ptr q = read_json(paths.qos_traffic)) {
    int sn;
    if (json_getInteger(q.get(), "counter", &sn) == 0) s->sn = sn;
    pair_from(q.get(), "total_traffic", s->total);
    pair_from(q.get(), "pass_traffic", s->pass);
    pair_from(q.get(), "highest_traffic", s->highest);
    pair_from(q.get(), "high_traffic", s->high);
    pair_from(q.get(), "medium_traffic", s->medium);
    pair_from(q.get(), "low_traffic", s->low);
    pair_from(q.get(), "local_traffic", s->local);
    pair_from(q.get(), "game", s->game);
    pair_from(q.get(), "live", s->live);
    pair_from(q.get(), "stream", s->stream);
  }
  FILE *f = fopen(paths.monitor, "re");
  if (!f) return KEELCTL_BAD_ARG;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    // Lines of 13 characters or fewer, newline included, are skipped before matching.
    if (strlen(line) <= 13) continue;
    unsigned long long v[6];
    // Every line is tried against both patterns; a later matching line overwrites the earlier
    // values.
    if (sscanf(line, "u:block_conns:%llu", &v[0]) == 1) s->blocked = v[0];
    if (sscanf(line, "j:prio_conns:[%llu,%llu,%llu,%llu,%llu,%llu]", &v[0], &v[1], &v[2], &v[3],
               &v[4], &v[5]) == 6)
      for (int i = 0; i < 6; i++) s->prio[i] = v[i];
  }
  fclose(f);
  if (cjson_ptr m2 = read_json(paths.monitor2)) {
    const cJSON *cat = cJSON_GetObjectItemCaseSensitive(m2.get(), "cat");
    // Up to 128 categories; indexes missing from the array stay 0.
    for (int i = 0; cJSON_IsArray(cat) && i < 128; i++)
      json_getUint64(cat, std::to_string(i).c_str(), &s->cat[i]);
  }
  return KEELCTL_OK;
}

cJSON *st_stats_json(const st_stats &s) {
  // The template gives every key a default, so the setters below only overwrite; "cat" starts
  // empty and is filled by appending.
  cjson_ptr doc(cJSON_Parse(
      "{\"sn\": 0,\"bytes\": {\"tot\": [0,0],\"pa\": [0,0],\"ex\": [0,0],\"hi\": [0,0],\"me\": "
      "[0,0],\"lo\": [0,0],\"ga\": [0,0],\"li\": [0,0],\"st\": [0,0]},\"count\": {\"bl\": 0,\"pa\": "
      "0,\"ex\": 0,\"hi\": 0,\"me\": 0,\"lo\": 0,\"cat\": []}}"));
  if (!doc) return nullptr;
  cJSON *bytes = cJSON_GetObjectItemCaseSensitive(doc.get(), "bytes");
  cJSON *count = cJSON_GetObjectItemCaseSensitive(doc.get(), "count");
  cJSON *cat = cJSON_GetObjectItemCaseSensitive(count, "cat");
  bool ok = json_setInteger(doc.get(), "sn", s.sn) == 0 && set_pair(bytes, "tot", s.total) &&
            set_pair(bytes, "pa", s.pass) && set_pair(bytes, "ex", s.highest) &&
            set_pair(bytes, "hi", s.high) && set_pair(bytes, "me", s.medium) &&
            set_pair(bytes, "lo", s.low) && set_pair(bytes, "ga", s.game) &&
            set_pair(bytes, "li", s.live) && set_pair(bytes, "st", s.stream) &&
            json_setUint64(count, "bl", s.blocked) == 0;
  static const char *const prio_names[] = {"pa", "ex", "hi", "me", "lo"};
  // prio[0..4] map to pa, ex, hi, me and lo in that order.
  for (int i = 0; ok && i < 5; i++) ok = json_setUint64(count, prio_names[i], s.prio[i]) == 0;
  for (int i = 0; ok && i < 128; i++) ok = json_setUint64(cat, nullptr, s.cat[i]) == 0;
  return ok ? doc.release() : nullptr;
}

cJSON *st_hosts_json() {
  cjson_ptr hosts(cJSON_CreateArray());
  if (!hosts) return nullptr;
  std::vector<uint8_t> buf;
  keel_ctrl_reply r;
  // A failed host list, or a reply whose length is not a whole number of records, yields an empty
  // array rather than an error.
  if (!ask(keel_ctrl_request(KEEL_CTRL_HOSTS, nullptr, 0), &buf, &r) ||
      r.data_len % kKeelHostRecord != 0)
    return hosts.release();
  size_t n = keel_ctrl_records(r, kKeelHostRecord);
  for (size_t i = 0; i < n; i++) {
    cJSON *h = host_json(r.data + i * kKeelHostRecord);
    // A host whose counters cannot be had is left out, not reported as failure.
    if (h) cJSON_AddItemToArray(hosts.get(), h);
  }
  return hosts.release();
}

int st_get(int, char **, cJSON **out) {
  st_stats s;
  int rc = st_read_stats(g_paths, &s);
  if (rc != KEELCTL_OK) return rc;
  cjson_ptr doc(st_stats_json(s));
  if (!doc) return KEELCTL_NO_MEMORY;
  cJSON *hosts = st_hosts_json();
  // Null here only when the array itself could not be made.
  if (!hosts) return KEELCTL_BAD_ARG;
  cJSON_AddItemToObject(doc.get(), "hosts", hosts);
  *out = doc.release();
  return KEELCTL_OK;
}

int st_set(int, char **, cJSON **) {
  if (!g_st.en_given) g_st.en = 1;
  // Only the category "game", in any case, is accepted; it is sent as category 0.
  if (!g_st.cat || strcasecmp(g_st.cat, "game") != 0) return KEELCTL_BAD_ARG;
  std::vector<uint8_t> buf;
  keel_ctrl_reply r;
  if (!ask(keel_ctrl_category_request(0, g_st.en != 0), &buf, &r)) return KEELCTL_BAD_ARG;
  return KEELCTL_OK;
}

// echo does nothing and always succeeds.
int st_echo(int, char **, cJSON **) { return KEELCTL_OK; }

int mod_st_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl st <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"get", st_get},
      {"set", st_set},
      {"echo", st_echo},
      {nullptr, nullptr},
  };
  // Reset before parsing, so --en, --cat and --target start unset on every run.
  g_st = st_option_record{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 0, "en", &g_st.en, "", record_en),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "cat", &g_st.cat),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "target", &g_st.target),
      OPT_END(),
  };
  keelctl_module_frame frame = {
      options, usages, "\nACTION:\n\n    get\n    set\n\nARGS:", nullptr, actions, true, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}
