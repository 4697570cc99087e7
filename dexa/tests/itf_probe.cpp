// Builds the interface list from the system as the daemon does with
// dexa:lan set to "auto" and prints its dump, then answers lookups read from
// standard input (one "FAMILY ADDRESS" per line) with
// "lookup is_lan" lines.
//   dexa_itf_probe [WAN-names]
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "itf_list.h"
#include "utils/addr.h"
#include "utils/conf.h"
#include "vlog.h"

int main(int argc, char *argv[]) {
  vlog_set_level(3);
  config_set_defaults();
  vlog_set_level(3);
  if (argc > 1) config_set_wan(argv[1]);
  config_get()->lan_auto = 1;
  if (itf_list_init() != 0) return 1;
  itf_list_dump(stdout);
  printf("--\n");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    int family = 0;
    std::string text;
    in >> family >> text;
    uint8_t addr[16] = {0};
    int parsed = family == 2 ? ipv4_parse(text.c_str(), addr) : ipv6_parse(text.c_str(), addr);
    printf("%d %d\n", parsed == 0 ? itf_list_lookup(family, addr) : -9,
           itf_list_is_lan_str(family, text.c_str()));
  }
  fflush(stdout);
  itf_list_release();
  return 0;
}
