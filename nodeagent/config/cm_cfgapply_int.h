// The state of one configuration apply, shared by the apply and the Wi-Fi
// mapping beneath it.
#ifndef NODEAGENT_CM_CFGAPPLY_INT_H
#define NODEAGENT_CM_CFGAPPLY_INT_H

#include <json-c/json.h>
#include <string>

struct cm_applyState {
	json_object *cfgRoot = nullptr;
	json_object *section = nullptr; // the section being walked
	int cfgbandVer = 0;
	int cfgbandType = 0;
	std::string actionScript;
	bool cfgChanged = false;
	bool changed = false;
	bool wlChanged = false;
	bool wlMapping = false;   // sw_mode 2 or re_mode 1
	bool meshMapping = false; // re_mode 1 and sw_mode not 2
	bool wepMark[3] = {false, false, false};

	void setAll() { cfgChanged = changed = wlChanged = true; }
};

// The product whose station keys of band index 1 do not count as a Wi-Fi
// change while smart connect spans fewer master bands than the node has.
#define CM_WLC1_QUIET_PRODUCT "KV-XT8"

// Every apply message carries this routine name.
#define CM_APPLY_LOG(...) cm_log("cm_applyCfgAction", __LINE__, __VA_ARGS__)

bool cm_mapWirelessParam(cm_applyState &st, const char *key, const char *value);
void cm_copyWepKeys(cm_applyState &st);
void cm_copySmartConnectParams(cm_applyState &st);
void cm_followBandSsid(cm_applyState &st);

// The writes of an apply: nvram_set, nvram_set_int, nvram_set_encoded and
// nvram_unset, with the same results. A write the settings store refuses
// is logged (by name) and, while an apply runs on this thread, makes that
// apply fail: the node does not hold a configuration it could not write.
int cm_applySet(const char *key, const char *value);
int cm_applySetInt(const char *key, int value);
int cm_applySetEncoded(const char *key, const char *value);
int cm_applyUnset(const char *key);

// Reads a setting as text ("" when unset).
std::string cm_setting(const std::string &key);
bool cm_hasSetting(const std::string &key);

#endif
