// Drives the mDNS client for the system tests:
//   dexa_mdns_probe MAX
// opens the client sockets of a discovery pass (at most MAX) and prints how
// many were opened and the enumeration query's result;
//   dexa_mdns_probe query NAME
// asks the single PTR question for NAME, prints its result and then the
// dump of the stores.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data_provider/mdns_dp.h"

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "query") == 0) {
    printf("%d\n", mdns_query_ptr(argv[2]));
    mdnsdp_dump(stdout, 0);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: %s MAX | %s query NAME\n", argv[0], argv[0]);
    return 2;
  }
  const int max = atoi(argv[1]);
  std::vector<int> socks(static_cast<size_t>(max > 0 ? max : 1));
  const int n = _mdns_open_client_sockets(socks.data(), max);
  for (int i = 0; i < n; i++) close(socks[i]);
  printf("%d %d\n", n, mdns_send_discover());
  return 0;
}
