// Runs one UPnP scan pass on one interface address, for the system tests:
//   dexa_upnp_probe IFNAME IPV4ADDRESS MX fail|real
// "fail" puts in a send that fails as sendto does when the search cannot
// leave; prints the entries searched, the devices found and whether the pass
// listened for answers (1) or not (0).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data_provider/upnp_dp.h"

namespace {
ssize_t failing_send(int, const void *, size_t, const sockaddr *, socklen_t) {
  errno = ENETUNREACH;
  return -1;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s IFNAME IPV4ADDRESS MX fail|real\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[4], "fail") == 0) upnpdp_set_send(failing_send);
  itf_info e{};
  snprintf(e.name, sizeof e.name, "%s", argv[1]);
  e.family = AF_INET;
  if (inet_pton(AF_INET, argv[2], e.addr) != 1) return 2;
  e.kind = ITF_KIND_LAN;
  const int searched = upnpdp_scan(&e, 1, 5000, atoi(argv[3]), false);
  printf("%d %d %d\n", searched, upnpdp_count(), upnpdp_listen_count());
  return 0;
}
