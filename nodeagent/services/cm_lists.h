// The master's lists stored where the router's daemons read them: mesh
// nodes (RE list, also as the compact texts of the MAC filter), access
// points (AP list) and 802.11k neighbours; and whether this node's own
// neighbour information changed since it was last reported.
#ifndef NODEAGENT_CM_LISTS_H
#define NODEAGENT_CM_LISTS_H

#include <cstddef>
#include <string>

#define CM_RELIST_FILE "/tmp/relist.json"
#define CM_CFG_RELIST_FILE "/tmp/cfg_relist"
#define CM_CFG_RELIST_X_FILE "/tmp/cfg_relist_x"
#define CM_APLIST_FILE "/tmp/aplist.json"
#define CM_NBR_LIST_FILE "/tmp/nbr_list_private.json"

// The compact texts hold at most this many characters; an entry that does
// not fit whole is left out.
constexpr size_t CM_RELIST_TEXT_MAX = 2047;
constexpr int CM_NBR_CACHE_LEN = 512;

// Notify type 24 and RSP_RELIST: {"<node MAC>":{"sta2g":..,"sta5g":..,
// "sta6g":..},...}. Writes /tmp/relist.json, then "<node>sta2g>sta5g>0" per
// node to /tmp/cfg_relist and "<node>sta6g>>" to /tmp/cfg_relist_x (each
// only when not empty), then refreshes the MAC filter. A node name that is
// no MAC leaves the node out of the compact texts, a band value that is no
// MAC text leaves its field empty.
void cm_handleReListUpdate(const char *message);
// The two compact texts of an RE list object.
void cm_buildReListTexts(struct json_object *list, std::string *relist, std::string *relistX);
// Notify type 25 and RSP_APLIST: /tmp/aplist.json, and channel_2g unset.
void cm_handleAPListUpdate(const char *message);
// This node's neighbour text into buf: 1 when it changed since the last
// call that returned 1 (or since start), 0 when not, -1 when it cannot be
// read.
int cm_getNbrData(char *buf, int size);
// The neighbour list of an RSP_RPT ("nbr_list", "nbr_version"): written to
// /tmp/nbr_list_private.json and "update_nbr" requested when it changed;
// cfg_nbr_ver follows the version. Under nbrRptLock.
void cm_updateNbrList(const char *message);
// For tests: forget the neighbour text of the last call.
void cm_resetNbrCacheForTest();

#endif
