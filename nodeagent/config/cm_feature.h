// The node's band entries and subfeature lists of the check message: the
// table of subfeatures shared with the master (name, number, configuration
// section), the name lookup, the band mix and the subfeatures that depend
// on this node's hardware.
#ifndef NODEAGENT_CM_FEATURE_H
#define NODEAGENT_CM_FEATURE_H

#include <cstdint>

#include <json-c/json.h>

struct subfeature_entry {
	const char *name; // nullptr ends the table
	int32_t id;       // the number exchanged with the master (not unique)
	int64_t feature;  // the configuration section it belongs to
};
extern const subfeature_entry subfeature_table[];
constexpr int CM_SUBFEATURE_ROWS = 405; // rows before the closing row

struct led_ctrl_feature {
	uint32_t bit; // bit of led_ctrl_cap; 0 ends the table
	int32_t subfeature;
};
extern const led_ctrl_feature led_ctrl_feature_table[];

// The name of the first row with that id; nullptr when none (0 never
// matches).
const char *cm_getSubfeatureName(int id);

// "BAND_TYPE" from the setting band_type, then "SUBFT_BASIC_BAND_<i>" for
// every present unit.
void cm_addBandType(json_object *msg);

// Appends the hardware-dependent subfeature names to array: LED control,
// the channel plan, PoE ports, then per band the radio, transmit-power,
// channel-set and roaming-assistant RSSI entries (node role).
void cm_addDynamicPrivateFeature(json_object *array, int bandNum, int role);

// The "BAND_TYPE" value of a band_type setting value.
int64_t cm_bandTypeBits(int bandType);

#endif
