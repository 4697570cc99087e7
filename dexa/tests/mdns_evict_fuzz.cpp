// The mDNS stores' bounds over a sequence of observations from many origins
// and time steps: after every step the stores hold no more than their bound
// and no origin more than its share, and a printer whose nine rows came
// first keeps them all, however many origins (MACs) the others use.
//
// Input: a byte for the bound (576 to 1024 rows, so that the printer's nine
// rows are within an origin's floor), then steps of four bytes: what (add
// hosts, SRV entries, TXT objects or PTR targets, a clean pass, the printer
// announcing again), whose origin (256 of them), which names (a first
// index; the low bits of the fourth byte say how many, up to 16), and the
// TTL or the seconds the clock moves.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include <cjson/cJSON.h>

#include "utils/clock.h"
#include "data_provider/mdns_dp.h"

namespace {

const char kPrinter[] = "02:4e:00:00:00:20";
const uint8_t kAddr[4] = {10, 77, 0, 2};

void printer_announces() {
  for (const char *svc : {"_ipp._tcp", "_http._tcp"}) {
    const std::string type = std::string(svc) + ".local";
    const std::string inst = "Office Printer." + type;
    mdnsdp_ptr_add(DNS_SD_SERVICES_NAME, type.c_str(), 4500, kPrinter);
    mdnsdp_ptr_add(type.c_str(), inst.c_str(), 4500, kPrinter);
    mdnsdp_dn_srv_add(inst.c_str(), "printer.local", 631, 0, 0, 4500, kPrinter);
    cJSON *txt = cJSON_CreateObject();
    cJSON_AddStringToObject(txt, "ty", "Office");
    mdnsdp_dn_txt_add(inst.c_str(), txt, 4500, kPrinter);
    cJSON_Delete(txt);
  }
  mdnsdp_target_add("printer.local", AF_INET, kAddr, 4500, kPrinter);
}

// The bounds, with the share of the origin that sent last, and the printer.
void check(int max_rows, const std::string &origin) {
  if (mdnsdp_rows(nullptr) > max_rows) __builtin_trap();
  if (mdnsdp_rows(origin.c_str()) > max_rows / MDNS_HOST_SHARE_DIV) __builtin_trap();
  if (mdnsdp_rows(kPrinter) != 9) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  mdnsdp_store_clear();
  const int max_rows = 576 + data[0] * (1024 - 576) / 255;
  mdnsdp_set_max_rows(max_rows);
  printer_announces();
  const int64_t start = clock_mono_s();
  int64_t now = start;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint8_t what = data[i] % 6;
    const std::string origin = "o" + std::to_string(data[i + 1]);
    const int first = data[i + 2];
    const int count = (data[i + 3] & 15) + 1;
    // TTLs from 0 (a goodbye) to 3840 s, or negative (held for the cap).
    const int32_t ttl = data[i + 3] >> 4 == 15 ? -1 : (data[i + 3] >> 4) * 256;
    for (int k = 0; k < count && what < 4; k++) {
      const std::string n = "f" + std::to_string(first * 16 + k);
      const std::string inst = n + "._http._tcp.local";
      const uint8_t a[4] = {10, 78, static_cast<uint8_t>(first), static_cast<uint8_t>(k)};
      if (what == 0) {
        mdnsdp_target_add((n + ".local").c_str(), AF_INET, a, ttl, origin.c_str());
      } else if (what == 1) {
        mdnsdp_dn_srv_add(inst.c_str(), (n + ".local").c_str(), static_cast<uint16_t>(k), 0, 0,
                          ttl, origin.c_str());
      } else if (what == 2) {
        cJSON *txt = cJSON_CreateObject();
        cJSON_AddStringToObject(txt, "k", n.c_str());
        mdnsdp_dn_txt_add(inst.c_str(), txt, ttl, origin.c_str());
        cJSON_Delete(txt);
      } else {
        mdnsdp_ptr_add("_http._tcp.local", inst.c_str(), ttl, origin.c_str());
      }
    }
    if (what == 4) {
      // The clock moves, short of the printer's hold (its TTL, up to the
      // cap on every record's hold).
      now = std::min(now + data[i + 3] * 16, start + MDNS_HOLD_MAX_S - 100);
      mdnsdp_clean_at(now);
    } else if (what == 5) {
      printer_announces();
    }
    check(max_rows, origin);
  }
  mdnsdp_store_clear();
  return 0;
}
