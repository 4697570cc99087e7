// The client store's outside forms: the client-list file (the whole store as
// one JSON object, written at exit and on "export", read at start-up), the
// two full dumps of the control server, and the store edits behind "delete".
#ifndef DEXA_CLIENTS_CLILIST_H
#define DEXA_CLIENTS_CLILIST_H

#include <cstdio>

#include <cjson/cJSON.h>

// Full flag of clients_data_build and clients_data_print.
constexpr int CLI_DUMP_VIEW = 0;  // clients_view_json ("dumpcli")
constexpr int CLI_DUMP_FULL = 1;  // clients_full_json ("fulldumpcli")

// The caller holds the store's lock (read or write). A new object, or null.
cJSON *clients_data_build(int full);
// Takes the read lock, builds, releases it and prints the object unformatted
// without a line end to out (null: stdout). 0, also when nothing was built.
int clients_data_print(FILE *out, int full);

// {"rs", "hs": {"hosts", "host_id_seq"}, "ns": {"nics", "nic_id_seq"}, "hc",
// "nc", "ct", "lt"}: copied under the read lock, assembled outside it. Null
// when a part cannot be built.
cJSON *clients_data_export();
// Replaces the whole store with what clients_data_export wrote. 0, or -1:
// a object without the four numbers and the three parts leaves the store as
// it was; a part that does not load leaves the store empty.
int clients_data_import(const cJSON *obj);

// Reads and imports the file. 0, or -1 (no path, unreadable, not JSON, or
// refused by the import).
int clilist_import(const char *path);
// Writes the export to path, creating its folder. The file is replaced whole
// (a temporary file renamed over it): a failed export leaves the old list.
// 0, or -1.
int clilist_export(const char *path);

int clilist_clear();
int clilist_delete_host(int host_id);
// The number of NICs deleted.
int clilist_delete_nics(const char *mac, const char *ip, const char *ip6);

#endif
