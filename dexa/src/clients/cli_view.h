// The client view: one presentation object per host with a single name,
// device type, OS, vendor and model chosen from everything the host record
// holds, and the NICs grouped under their hosts. Works on JSON copies of the
// records, so it needs no lock.
#ifndef DEXA_CLIENTS_CLI_VIEW_H
#define DEXA_CLIENTS_CLI_VIEW_H

#include <cjson/cJSON.h>

// The display texts of the 21 device categories followed by the 14 OS
// families ("devcat" i is text i, "osfamily" i is text 21 + i).
constexpr int CLI_DEVCAT_NAMES = 21;
constexpr int CLI_OSFAMILY_NAMES = 14;
extern const char *const cli_type_names[CLI_DEVCAT_NAMES + CLI_OSFAMILY_NAMES];
// The text of a category or family number, or null outside the table.
const char *cli_devcat_name(int devcat);
const char *cli_osfamily_name(int osfamily);

// {"id", "hn": [name], "type", "os", "vdr", "mdl", "sn", "osfamily",
// "devcat"}, each member only when a value is chosen; null when the host has
// no "id" or out of memory.
cJSON *cli_host_view(const cJSON *host);
// {"hs": [host views], "ns": [{"id", "status", "mac", "ip", "ip6"}],
// "rs": {"<host id>": [NIC ids]}, "hc", "nc"}; null for a null argument or
// out of memory.
cJSON *cli_export_view(const cJSON *hosts, const cJSON *nics, const cJSON *rel);

#endif
