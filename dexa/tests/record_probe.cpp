// Records observations the way the daemon does in record mode (-R) and
// prints the replay script's path. Arguments: the tmp folder, the folder of
// dexactl. Standard input, one per line: "dhcp <JSON>", "mnl <JSON>",
// "connect <MAC> <IPv4> <IPv6>" or "disconnect <MAC> <IPv4> <IPv6>" ("-"
// for a missing part). JSON texts are written with \n for a newline.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "clients/clients.h"
#include "clients/host.h"
#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "itf_list.h"
#include "record.h"
#include "utils/conf.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: dexa_record_probe TMP_DIR DEXACTL_DIR\n");
    return 2;
  }
  config_set_defaults();
  snprintf(config_get()->tmp_dir, sizeof config_get()->tmp_dir, "%s", argv[1]);
  snprintf(config_get()->work_dir, sizeof config_get()->work_dir, "%s", argv[2]);
  config_set_filter_wan(0);
  itf_list_init();
  clients_init();
  record_init();
  const std::string script = record_script_path();
  if (script.empty()) return 1;
  std::string line;
  int failures = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (kind == "dhcp") {
      failures += dhcp_handle_str(rest.c_str()) != 0;
    } else if (kind == "mnl") {
      failures += manual_handle(rest.c_str()) != 0;
    } else if (kind == "connect" || kind == "disconnect") {
      std::istringstream parts(rest);
      std::string mac, ip, ip6;
      parts >> mac >> ip >> ip6;
      auto opt = [](const std::string &s) { return s == "-" ? nullptr : s.c_str(); };
      nic_event ev{1700000000, opt(mac), opt(ip), opt(ip6)};
      failures += nic_event_handle(kind == "connect" ? NIC_EVENT_CONNECT : NIC_EVENT_DISCONNECT,
                                   &ev) != 0;
    }
  }
  record_end();
  printf("%s\n", script.c_str());
  return failures == 0 ? 0 : 1;
}
