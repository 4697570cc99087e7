// Runs one UPnP scan pass on one interface, for the system tests:
//   dexa_upnp_probe IFNAME MX fail|real
// "fail" puts in a search call that fails as the library's does when it
// cannot send; prints the seconds the pass took and the devices found.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data_provider/upnp_dp.h"

namespace {
int failing_search(int, int, const char *) { return -1; }
}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s IFNAME MX fail|real\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[3], "fail") == 0) upnpdp_set_search(failing_search);
  itf_info e{};
  snprintf(e.name, sizeof e.name, "%s", argv[1]);
  e.family = 2;
  e.kind = ITF_KIND_LAN;
  const auto t0 = std::chrono::steady_clock::now();
  upnpdp_scan(&e, 1, 5000, atoi(argv[2]), false);
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("%.1f %d\n", s, upnpdp_count());
  return 0;
}
