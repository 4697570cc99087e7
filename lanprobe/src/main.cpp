// lanprobe's command line and main flow.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <memory>

#include <cjson/cJSON.h>

#include "data_provider/keel_dp.h"
#include "data_provider/lan_known.h"
#include "utils/addr.h"
#include "itf_list.h"
#include "lanprobe.h"
#include "utils/conf.h"
#include "vlog.h"

namespace {

// Reads lanprobe's command line into one process-wide options record, then runs one scan. The scan
// turns on automatic LAN interface discovery, builds the interface list, notes known DHCP leases
// and runs a UPnP search over every interface. It then prints or publishes the results and
// releases everything. Option strings are heap copies owned by the record and are freed by
// options_free on every exit path, including usage. Tests reach the same record through
// lanprobe_opts and reset it between parses.
lanprobe_options g_opts;

// Frees the old value first, so repeating -s or -T keeps only the last text and leaks nothing.
char *dup_text(char *old, const char *text) {
  free(old);
  return strdup(text);
}

}  // namespace

lanprobe_options &lanprobe_opts() { return g_opts; }

int lanprobe_read_leases() {
  // cJSON_Delete frees the table when the function returns; a null table counts as zero leases.
  std::unique_ptr<cJSON, void (*)(cJSON *)> table(keeldp_read_table(), cJSON_Delete);
  // An entry of the keel core's table with DHCP data is a lease.
  return table ? keeldp_note_leases(table.get()) : 0;
}

int lanprobe_port_value(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  // Only plain digits pass, so signs, blanks and "12a" give 0. More than five digits is refused
  // before strtol, and the 1..65535 check refuses "0", "65536" and "99999".
  for (const char *p = text; *p; p++)
    if (*p < '0' || *p > '9') return 0;
  if (strlen(text) > 5) return 0;
  const long v = strtol(text, nullptr, 10);
  return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
}

void usage(char **argv) {
  printf("Vantrix UPNP scan Tool\n");
  printf("Version: %s\n", "1.0");
  printf("Build: %s %s\n", __DATE__, __TIME__);
  printf("\nUsage: %s [OPTIONS]\n\n", argv != nullptr && argv[0] != nullptr ? argv[0] : "lanprobe");
  printf("%s\n",
         "OPTIONS:\n\t-p <port>\t\t\t\tSet use port for upnp scan (default: 5000) \n"
         "\t-M\t\t\t\t\t\tEnable MQTT output, publish results to topic 'vtx/upnp'. \n"
         "\t-s <server>             Set MQTT server address, default is localhost, only work "
         "with -M. \n"
         "\t-P <port>               Set MQTT server port, default is 3881, only work with -M. \n"
         "\t-T <topic>              Set MQTT topic, default is 'vtx/upnp', only work with -M. \n"
         "\t-h\t\t\t\t\t\tShow this help message. \n\nEXAMPLE: \n    > lanprobe \n"
         "    > lanprobe -p 5001 \n    > lanprobe -M \n");
  fflush(stdout);
  options_free();
  // Ends the process with status 0 even for a bad option, after the option strings are freed.
  exit(0);
}

void parse_options(int argc, char **argv) {
  // With opterr at 0, getopt prints nothing itself. An unknown letter or a missing value arrives
  // as '?' and is sent to usage.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hp:qs:MP:T:")) != -1) {
    switch (c) {
      case 'p':
        // A bad port is stored as 0 rather than refused.
        g_opts.scan_port = static_cast<uint16_t>(lanprobe_port_value(optarg));
        break;
      case 'q':
        g_opts.flags |= LANPROBE_QUIET;
        break;
      case 'M':
        g_opts.flags |= LANPROBE_PUBLISH;
        break;
      case 's':
        g_opts.mqtt_server = dup_text(g_opts.mqtt_server, optarg);
        break;
      case 'P':
        // A bad value stays 0 here; lanprobe_publish_argv later turns ports below 1 into 3881.
        g_opts.mqtt_port = lanprobe_port_value(optarg);
        break;
      case 'T':
        g_opts.topic = dup_text(g_opts.topic, optarg);
        break;
      default:  // -h, an unknown letter, a missing value
        usage(argv);
    }
  }
}

void options_free() {
  free(g_opts.mqtt_server);
  free(g_opts.topic);
  g_opts.mqtt_server = nullptr;
  g_opts.topic = nullptr;
}

int lanprobe_main(int argc, char **argv) {
  vlog_set_prefix("lanprobe");
  vlog_set_level(VTX_LOG_ERR);
  parse_options(argc, argv);
  // The interface list of the tool: every address of the system, at once.
  config_set_defaults();
  // Set on top of the defaults and before the interface list is built.
  config_get()->lan_auto = 1;
  if (itf_list_init() != 0) {
    vlog_err("Fail to init interface list\n");
    options_free();
    // Returns 255 when no interface list could be built, before any search runs.
    return 255;
  }
  upnpdp_set_tool_form(true);
  // Devices the router gave a DHCP lease are LAN clients it knows: they
  // are described and kept ahead of the others.
  lanprobe_read_leases();
  int count = 0;
  int searched = 0;
  itf_info *entries = itf_list_get(ITF_KIND_ALL, &count);
  if (entries != nullptr) {
    // searched stays 0 when no interface copy was obtained; the copy is freed right after the
    // scan.
    searched = upnpdp_scan(entries, count, g_opts.scan_port, LANPROBE_MX, true);
    itf_list_free_copy(entries);
  }
  // Results are shown and all state is released before the exit status is chosen.
  upnpdp_show_result(nullptr);
  upnpdp_clear();
  itf_list_release();
  options_free();
  // A search that never ran is no "nothing found".
  if (searched == 0) {
    vlog_err("No interface could be searched for UPnP devices\n");
    return 1;
  }
  return 0;
}

#ifndef LANPROBE_LIBRARY
// Building with LANPROBE_LIBRARY leaves main out, so tests can link lanprobe_main and the helpers.
int main(int argc, char **argv) { return lanprobe_main(argc, argv); }
#endif
