// The node's client list for the master (wireless stations per band with
// their signal, wired clients, each with the IPv4 address the network map
// saw), and the check whether the wired clients changed since the last
// status report.
#ifndef NODEAGENT_CM_CLIENTLIST_H
#define NODEAGENT_CM_CLIENTLIST_H

#include <cstddef>

#include <json-c/json.h>

#define CM_WIRED_LIST_FILE "/tmp/current_wired_client_list.json"
#define CM_WIRED_INFO_FILE "/tmp/current_wired_client_info.json"

// The network map's client table: a System V shared-memory segment read
// under the named file lock "networkmap".
constexpr int CM_NMP_SHM_KEY = 1001;
constexpr size_t CM_NMP_SHM_SIZE = 322356;
constexpr size_t CM_NMP_IP_OFFSET = 0;      // 4 bytes per entry, first octet first
constexpr size_t CM_NMP_MAC_OFFSET = 1020;  // 6 bytes per entry
constexpr size_t CM_NMP_COUNT_OFFSET = 322324; // signed 32-bit, host order
constexpr int CM_NMP_MAX_ENTRIES = 255;
#define CM_NMP_LOCK "networkmap"

// Fills buf with the client-list payload and returns its length; 0 (buf
// unchanged) when it cannot be built or does not fit whole.
int cm_prepareClientListMsg(char *buf, int size);

// list: an empty JSON array of the caller's. 1 when the wired clients
// changed since the last report (both files rewritten, list holds the new
// MACs), 0 when they did not or nothing could be read.
int cm_needUpdateWiredClientlLst(json_object *list);
// 1 when the wired clients (old and new MAC arrays, the new info object,
// the old info from its file) differ, else 0.
int cm_compareWiredClientList(json_object *oldList, json_object *newList, json_object *newInfo);
// Two JSON integers, either may be missing: 1 when exactly one is missing
// or their values differ, else 0.
int json_int_differs(json_object *a, json_object *b);

#endif
