// The node's capability object: what it can do, told to the master in
// every check and join message under "capability". Keys are decimal
// capability ids; the ids and values are shared with the master and the
// other nodes.
#ifndef NODEAGENT_CM_CAPABILITY_H
#define NODEAGENT_CM_CAPABILITY_H

#include <cstdint>

#include <json-c/json.h>

struct capability_entry {
	uint32_t id; // 0 ends the table
	uint32_t value;
	uint32_t role; // role mask: 1 master, 2 node
};
extern const capability_entry static_capability_table[];

// A new object (the caller owns it), or nullptr for a NULL table or when
// the object cannot be created.
json_object *cm_generateCapability(int role, const capability_entry *table);

// The builders; each adds its keys to the object (nothing for NULL).
void cm_addLedCtrl(int role, json_object *obj);
void cm_addRcSupport(json_object *obj);
void cm_addGuestNetworkNo(json_object *obj);
void cm_addStaApAuthCap(json_object *obj);
void cm_addWansCap(json_object *obj);
void cm_addUplinkType(json_object *obj);
void cm_addWifiRadioCap(json_object *obj);
void cm_addEapMode(json_object *obj);
void cm_addMaxMTLanCap(json_object *obj);
void cm_addAvailabelSdnIndex(json_object *obj);
void cm_addWifiBandCap(json_object *obj);
void cm_addLanPortCap(json_object *obj);
void cm_addWanPortCap(json_object *obj);
void cm_addWifiTxPowerCap(json_object *obj);
void cm_addRaRssiCap(json_object *obj);
void cm_addMLORadioCap(json_object *obj);
void cm_addRebootScheduleCap(json_object *obj);

// The feature bit mask of capability 4 for the current settings.
int64_t cm_rcSupportMask();

#endif
