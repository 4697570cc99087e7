// The configuration vocabulary shared with the master: the sections of a
// configuration message in the order the node applies them, the per-band
// Wi-Fi parameters mapped onto the node's interfaces, and every synchronised
// setting with its feature, subfeature and default.
#ifndef NODEAGENT_CM_CFGTABLES_H
#define NODEAGENT_CM_CFGTABLES_H

#include <cstdint>

struct feature_section {
	const char *name;
	uint64_t featureId;  // 0 ends the table
	const char *services; // the services that belong to the section, or nullptr
};

struct wlc_param {
	const char *name;  // the part of a key after wl<n>_; nullptr ends the table
	const char *alias; // the station-side name, or nullptr
	int32_t flag;
};

struct config_param {
	const char *name; // nullptr ends the table
	uint64_t featureId;
	int32_t subfeatureId;
	const char *defaultValue;
	int32_t capabilityId;
	int32_t capabilityValue;
	bool secret; // key material or credentials: the value never reaches a log
};

constexpr uint64_t FEATURE_WIRELESS = 1;

extern const feature_section feature_section_table[];
extern const wlc_param wlc_param_table[];
extern const config_param config_param_table[];
extern const int config_param_count; // rows before the closing row

// Lookups walk the table in order; the first row of the name answers.
const feature_section *cm_findFeatureSection(const char *name);
const wlc_param *cm_findWlcParam(const char *name);
const config_param *cm_findConfigParam(const char *name);

// Whether a log may show the value of a setting: only a setting of the
// vocabulary that is not marked secret, or a station setting (wlc<b>_<p>,
// wlc_<p>) of a per-band parameter whose wl0_<p> row is not. Every other
// name, the vocabulary's secrets and whatever it does not describe, is
// masked.
bool cm_isLoggableSetting(const char *name);

// Settings whose values never reach a log: the vocabulary's secrets (keys,
// passwords, certificates, the profiles' security fields, the rule lists)
// and every setting the vocabulary does not describe (cm_isLoggableSetting).
bool cm_isSecretKey(const char *name);
// The value as it may be logged: the value itself, or a mask for a secret.
const char *cm_loggableValue(const char *name, const char *value);

#endif
