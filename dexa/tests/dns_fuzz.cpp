// The DNS message reader and the mDNS record intake over arbitrary input:
// the first byte picks the reading mode (listened message, enumeration
// reply, query reply) and the sender (a LAN device's IPv4 or link-local
// IPv6 address), the rest is the message, read twice (new records,
// then refreshes) into stores bounded to a few rows, so that rows give way;
// what it stored is then expired, viewed and dumped.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "data_provider/dns_msg.h"
#include "data_provider/mdns_dp.h"
#include "data_provider/origin.h"
#include "data_provider/sender.h"
#include "fuzz_netns.h"

// The packet socket that learns senders' MACs reads only the target's own
// network namespace; where none can be made, it is not opened at all.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_own_network()) origin_use_packet_socket(false);
  return 0;
}

namespace {

// Runs only when a message with several records in one section was read
// whole: every record its header counts handed on, in each section. The
// reach test asks that a seed gets here.
__attribute__((noinline)) void every_record_read() {
  static volatile int seen;
  seen = seen + 1;
}

void count_record(const uint8_t *, size_t, const dns_rr &rr, void *arg) {
  if (rr.section >= 1 && rr.section <= 3) static_cast<int *>(arg)[rr.section - 1]++;
}

// What the walker hands on of a listened message, against its header.
void check_walk(const uint8_t *msg, size_t len) {
  if (len < DNS_HEADER_LEN) return;
  int seen[3] = {0, 0, 0};
  const int handed = dns_msg_walk(msg, len, DNS_WALK_LISTEN, count_record, seen);
  if (handed < 0) return;
  if (handed != seen[0] + seen[1] + seen[2]) abort();  // a record handed on is counted once
  bool whole = true, several = false;
  for (int s = 0; s < 3; s++) {
    const int counted = msg[6 + 2 * s] << 8 | msg[7 + 2 * s];
    if (seen[s] > counted) abort();  // more records than the header counts
    whole = whole && seen[s] == counted;
    several = several || counted > 1;
  }
  if (whole && several) every_record_read();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bounded = (mdnsdp_set_max_rows(6), true);
  (void)bounded;
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const uint8_t *msg = data + 1;
  const size_t len = size - 1;
  // A LAN device's own address, as the sender check takes it (the
  // unspecified address, the loopback and the router's own are refused
  // before any record is read): IPv4 or a link-local IPv6 address, by a
  // bit of the first byte.
  sockaddr_storage from{};
  socklen_t from_len;
  if ((data[0] / 3) % 2 == 0) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&from);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(5353);
    inet_pton(AF_INET, "192.168.50.23", &v4->sin_addr);
    from_len = sizeof *v4;
  } else {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&from);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(5353);
    inet_pton(AF_INET6, "fe80::2a0:c9ff:fe14:1723", &v6->sin6_addr);
    v6->sin6_scope_id = 1;
    from_len = sizeof *v6;
  }
  const auto *src = reinterpret_cast<const sockaddr *>(&from);
  if (sender_refusal(src) != nullptr) abort();  // the harness's own fault
  mdns_process_message(msg, len, mode, src, from_len);
  mdns_process_message(msg, len, mode, src, from_len);
  check_walk(msg, len);

  char name[DNS_NAME_SIZE];
  size_t end = 0;
  for (size_t off = 0; off < len && off < 64; off++) dns_name_read(msg, len, off, name, &end);
  cJSON_Delete(dns_txt_parse(msg, len));

  cJSON_Delete(mdnsdp_services_json());
  cJSON_Delete(mdnsdp_ptr_get(DNS_SD_SERVICES_NAME));
  FILE *sink = fopen("/dev/null", "w");
  if (sink != nullptr) {
    mdnsdp_dump(sink, 1);
    fclose(sink);
  }
  mdnsdp_clean_at(0x7FFFFFFF);
  mdnsdp_store_clear();
  return 0;
}
