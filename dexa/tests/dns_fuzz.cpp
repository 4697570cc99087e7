// The DNS message reader and the mDNS record intake over arbitrary input:
// the first byte picks the reading mode (listened message, enumeration
// reply, query reply), the rest is the message, read twice (new records,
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
#include "fuzz_netns.h"

// The packet socket that learns senders' MACs reads only the target's own
// network namespace; where none can be made, it is not opened at all.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzz_own_network()) origin_use_packet_socket(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool bounded = (mdnsdp_set_max_rows(6), true);
  (void)bounded;
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const uint8_t *msg = data + 1;
  const size_t len = size - 1;
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  mdns_process_message(msg, len, mode, reinterpret_cast<sockaddr *>(&src), sizeof src);
  mdns_process_message(msg, len, mode, reinterpret_cast<sockaddr *>(&src), sizeof src);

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
