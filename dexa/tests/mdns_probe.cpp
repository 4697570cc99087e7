// Opens the mDNS client sockets of a discovery pass and runs the
// enumeration query, for the system tests:
//   dexa_mdns_probe MAX
// prints how many client sockets were opened (at most MAX) and the
// enumeration query's result.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "data_provider/mdns_dp.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MAX\n", argv[0]);
    return 2;
  }
  const int max = atoi(argv[1]);
  std::vector<int> socks(static_cast<size_t>(max > 0 ? max : 1));
  const int n = _mdns_open_client_sockets(socks.data(), max);
  for (int i = 0; i < n; i++) close(socks[i]);
  printf("%d %d\n", n, mdns_send_discover());
  return 0;
}
