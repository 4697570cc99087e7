// Module conn: the connection table, printed as text lines.
#include "modules/conn.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "keelctl.h"
#include "modules/st/ipc.h"
#include "vbus.h"
#include "vtools.h"

namespace {

const int kWaitMs = 1000;
const size_t kLineMax = 511;

struct conn_options {
  const char *mac = nullptr;  // no effect
  const char *cat = nullptr;  // no effect
};
conn_options g_conn;

// Family 4 is formatted as IPv4 and anything else as IPv6; an empty string stands in when the
// conversion fails, so the line keeps its field count.
std::string addr_text(const uint8_t *a, uint8_t family) {
  char text[64];
  const char *t = family == 4 ? v_ip4_str(a, text, sizeof text) : v_ip6_str(a, text, sizeof text);
  return t ? t : "";
}

}  // namespace

// Returns no lines when the reply does not parse, has a nonzero status, carries no data or is not
// a whole number of kKeelConnRecord records. Records whose family byte is neither 4 nor 6 are
// skipped.
std::vector<std::string> conn_lines(const uint8_t *reply, size_t len) {
  std::vector<std::string> lines;
  keel_ctrl_reply r;
  if (!keel_ctrl_reply_parse(reply, len, &r) || r.status != 0 || r.data_len == 0 ||
      r.data_len % kKeelConnRecord != 0)
    return lines;
  size_t n = keel_ctrl_records(r, kKeelConnRecord);
  for (size_t i = 0; i < n; i++) {
    const uint8_t *c = r.data + i * kKeelConnRecord;
    uint8_t family = c[62];
    if (family != 4 && family != 6) continue;
    uint16_t sport, dport, v42;
    uint64_t c46, c54;
    // The fields are copied out with memcpy because the record offsets need not be aligned, and
    // the values are kept in the byte order they arrive in.
    memcpy(&sport, c + 38, 2);
    memcpy(&dport, c + 40, 2);
    memcpy(&v42, c + 42, 2);
    memcpy(&c46, c + 46, 8);
    memcpy(&c54, c + 54, 8);
    char mac[18];
    if (!v_mac_str(c + 32, mac, sizeof mac)) mac[0] = '\0';
    char line[kLineMax + 1];
    // Anything longer than kLineMax characters is cut off by snprintf. The newline is added
    // afterwards, so it survives the cut.
    snprintf(line, sizeof line, "%hhu,%s,%hu,%s,%hu,%hhu,%s,%hhu,%hhu,%hu,%" PRIu64 ",%" PRIu64,
             family, addr_text(c, family).c_str(), sport, addr_text(c + 16, family).c_str(), dport,
             c[63], mac, c[45], c[44], v42, c46, c54);
    lines.push_back(std::string(line) + "\n");
  }
  return lines;
}

void conn_on_reply(const struct vbus_msg *msg) {
  if (!msg || !msg->data) return;
  for (const std::string &l : conn_lines(static_cast<const uint8_t *>(msg->data), msg->data_len))
    fputs(l.c_str(), stdout);
}

int conn_list(int, char **, cJSON **) {
  // With this flag set, main returns the code as the exit status and prints no JSON line; the
  // lines printed here are the whole output.
  g_keelctl.output_flags |= KEELCTL_RAW_OUTPUT;
  vbus_t *bus = vbus_new(conn_on_reply, kWaitMs, 0);
  if (!bus) return KEELCTL_NO_MEMORY;
  std::vector<uint8_t> req = keel_ctrl_request(KEEL_CTRL_CONNS, nullptr, 0);
  int64_t seq = vbus_send(bus, 1, kKeelCtrlTopic, req.data(), req.size());
  // the answer reaches conn_on_reply before vbus_free returns
  vbus_free(bus);
  fflush(stdout);
  // A failed send (a negative sequence) is reported as KEELCTL_NO_MEMORY.
  return seq < 0 ? KEELCTL_NO_MEMORY : KEELCTL_OK;
}

int mod_conn_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl conn <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"list", conn_list},
      {nullptr, nullptr},
  };
  // The options are reset on each call, so no value from an earlier parse carries over.
  g_conn = conn_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "mac", &g_conn.mac),
      OPT_ROW(ARGPARSE_OPT_STRING, 0, "cat", &g_conn.cat),
      OPT_END(),
  };
  // Because gated is true, the list action runs only when all six framework parts are present;
  // otherwise keelctl_module_run returns KEELCTL_NOT_RUNNING or KEELCTL_PARTLY_RUNNING.
  keelctl_module_frame frame = {
      options, usages, "\nACTION:\n\n    list\n\nARGS:", nullptr, actions, true, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}
