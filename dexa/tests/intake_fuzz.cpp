// What LAN hosts make the daemon store: the neighbour tool's lines, then the
// services the mDNS client collected or the devices the UPnP control point
// described, through the handlers into the client store.
//
// The input: the neighbour tool's output, a NUL byte, then a JSON document;
// the first byte picks who reads the document (0 the mDNS handler, which
// takes an object of addresses, 1 the UPnP handler, which takes an array of
// devices or one device, 2 nobody). The handlers look MACs up in the
// neighbour table the lines filled; an address missing there is asked of
// the tool, which is absent from the scratch folder, so nothing is started.
//
// Checked every time: the neighbour table holds each address and each MAC
// of a family once, within its bound, and the last usable line of a clean
// output is in it; host names stay within 255 characters; the client views
// are built whole and read back as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "clients/clilist.h"
#include "clients/clients.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/neigh_dp.h"
#include "fuzz_netns.h"
#include "fuzz_scratch.h"
#include "helper/ua_parser.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"

namespace {

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "intake_fuzz: %s\n", what);
  abort();
}

// The tool's output read as the provider reads it.
void feed_neighbours(const std::string &out) {
  if (out.empty()) return;
  FILE *f = fmemopen(const_cast<char *>(out.data()), out.size(), "r");
  if (f == nullptr) return;
  _neighdp_parse_line(f);
  fclose(f);
}

// The dump's rows: per family, each address and each MAC at most once.
void check_table() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *m = open_memstream(&buf, &len);
  if (m == nullptr) return;
  neighdp_dump(m);
  fclose(m);
  std::istringstream in(std::string(buf, len));
  free(buf);
  std::string line;
  std::set<std::string> addrs, macs;
  int family = 0;
  int rows[2] = {0, 0};
  while (std::getline(in, line)) {
    if (line.rfind("IPv4 Neighbors", 0) == 0 || line.rfind("IPv6 Neighbors", 0) == 0) {
      family = line[3] == '4' ? 0 : 1;
      addrs.clear();
      macs.clear();
      continue;
    }
    const size_t ip = line.find("IP: "), mac = line.find(", MAC: "), itf = line.find(", IF: ");
    if (ip == std::string::npos || mac == std::string::npos || itf == std::string::npos) continue;
    rows[family]++;
    if (!addrs.insert(line.substr(ip + 4, mac - ip - 4)).second) fail("address twice");
    if (!macs.insert(line.substr(mac + 7, itf - mac - 7)).second) fail("MAC twice");
  }
  if (rows[0] != neighdp_count(DEXA_AF_INET) || rows[1] != neighdp_count(DEXA_AF_INET6))
    fail("count differs from the rows");
  if (rows[0] > NEIGH_MAX_ENTRIES || rows[1] > NEIGH_MAX_ENTRIES) fail("table over its bound");
}

// A clean output (no NUL, every line ended, none longer than 255
// characters): its last usable line wins for its address.
void check_last_line(const std::string &out) {
  if (out.empty() || out.back() != '\n' || out.find('\0') != std::string::npos) return;
  std::istringstream in(out);
  std::string line, addr_last, mac_last;
  int fam_last = 0;
  while (std::getline(in, line)) {
    if (line.size() > 255) return;
    char ifname[16], addr[46], mac[18];
    if (sscanf(line.c_str(), "%15s %45s %17s", ifname, addr, mac) != 3) continue;
    int fam = 0;
    if (ipv4_str_valid(addr)) fam = 4;
    else if (ipv6_str_valid(addr)) fam = 6;
    uint8_t m[6];
    if (fam == 0 || !mac_str_valid(mac) || mac_parse(mac, m) != 1) continue;
    addr_last = addr;
    mac_last = mac;
    fam_last = fam;
  }
  if (fam_last == 0) return;
  char got[18];
  if (neighdp_lookup_mac_str(fam_last, addr_last.c_str(), got, 0) != 0) fail("last line lost");
  uint8_t a[6], b[6];
  if (mac_parse(got, a) != 1 || mac_parse(mac_last.c_str(), b) != 1 || memcmp(a, b, 6) != 0)
    fail("last line's MAC not kept");
}

void check_names(const cJSON *nic) {
  const cJSON *hn = json_get_item(nic, "hn");
  const cJSON *n = nullptr;
  if (cJSON_IsString(hn) && strlen(hn->valuestring) > 255) fail("host name over 255");
  cJSON_ArrayForEach(n, hn) {
    if (cJSON_IsString(n) && strlen(n->valuestring) > 255) fail("host name over 255");
  }
}

// A view printed and read back: whole JSON, never a cut text.
void check_printed(cJSON *doc) {
  if (doc == nullptr) fail("view not built");
  char *text = cJSON_PrintUnformatted(doc);
  if (text == nullptr) fail("view not printed");
  cJSON *back = cJSON_Parse(text);
  if (back == nullptr) fail("view printed as broken JSON");
  cJSON_Delete(back);
  free(text);
  cJSON_Delete(doc);
}

}  // namespace

// The handlers refuse the router's own addresses, read from the system: in
// a network namespace of the target's own they are the same on every
// machine.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_own_network();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vlog_set_level(0);
    config_set_defaults();
    if (!fuzz_scratch_make("intake_fuzz")) return false;
    itf_list_init();
    ua_global_init();
    return clients_init() == 0;
  }();
  if (!once || size == 0) return 0;
  const char *rest = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  const char *nul = static_cast<const char *>(memchr(rest, '\0', len));
  const std::string lines(rest, nul ? static_cast<size_t>(nul - rest) : len);
  const std::string doc_text = nul ? std::string(nul + 1, rest + len) : std::string();

  data_handlers_set_mac_lookup(neighdp_lookup_mac);

  feed_neighbours(lines);
  check_table();
  check_last_line(lines);

  cJSON *doc = cJSON_ParseWithLength(doc_text.data(), doc_text.size());
  switch (data[0] % 3) {
    case 0:
      _parse_mdnsdp_srvs(doc);
      break;
    case 1:
      if (cJSON_IsArray(doc)) {
        const cJSON *d = nullptr;
        cJSON_ArrayForEach(d, doc) _parse_device(d);
      } else if (doc != nullptr) {
        _parse_device(doc);
      }
      break;
    default:
      break;
  }
  cJSON_Delete(doc);

  cJSON *all = nics_to_json();
  const cJSON *nic = nullptr;
  cJSON_ArrayForEach(nic, all) check_names(nic);
  cJSON_Delete(all);
  check_printed(clients_data_build(CLI_DUMP_VIEW));
  check_printed(clients_data_export());
  // Every input starts from an empty store, table and limits (and leaves
  // nothing allocated behind, so that no input looks like a leak).
  clients_clear();
  neighdp_deinit();
  neighdp_reset_limits();
  return 0;
}
