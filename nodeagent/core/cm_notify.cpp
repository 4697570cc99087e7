#include "cm_notify.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <json-c/json.h>
#include <memory>
#include <openssl/crypto.h>
#include <sstream>
#include <string>

#include "cm_action.h"
#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_firmware.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_keys.h"
#include "cm_lists.h"
#include "cm_log.h"
#include "cm_topology.h"
#include "cm_newob.h"
#include "cm_obwps.h"
#include "cm_onboarding.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

JsonPtr parse(const char *text)
{
	JsonPtr o(text ? json_tokener_parse(text) : nullptr);
	if (!o)
		CM_LOG("json_tokener_parse err!\n");
	return o;
}

// Band optimisation on every usable unit's station settings.
void band_optimisation()
{
	std::istringstream in(nvram_get_or_empty("wl_ifnames"));
	std::string word;
	for (int unit = 0; in >> word; ++unit) {
		if (skip_wl_unit(unit))
			continue;
		char key[64];
		std::snprintf(key, sizeof(key), "trel_wlc%d_optmz", get_wlc_bandindex_by_unit(unit));
		nvram_set_int(key, 2);
	}
}

// A configuration that the master's notification carries (types 4 with
// "cfg_ver", and 19).
bool carries_configuration(int notifyType, const char *text)
{
	return notifyType == 19 || (notifyType == 4 && cm_haveFeatureList(text));
}

// The apply action of a notification that carries a configuration.
int configuration_action(int notifyType)
{
	return notifyType == 19 ? 1 : 0;
}

// Saves (unless saved and applied already) and applies the master's
// configuration.
void new_configuration(const char *text, int action, bool applied)
{
	if (applied)
		return;
	if (!cm_checkCfgInfo(text))
		return; // what was not written is not applied
	cm_applyCfgAction(action);
}

void notify_act(int notifyType, const char *text, bool applied)
{
	switch (notifyType) {
	case 4:
		if (cm_haveFeatureList(text))
			new_configuration(text, 0, applied);
		else
			curState = CM_STATE_CFG_NOVER;
		break;
	case 5:
		curState = CM_STATE_REKEY;
		break;
	case NOTIFY_CFGACT:
		break; // after the text is released
	case 7:
		curState = CM_STATE_NOTIFY7;
		break;
	case 8:
		cm_doFirmwareCheck(text);
		break;
	case 9:
		cm_doFirmwareDownload();
		break;
	case 10:
		cm_doFwCheckStatusReport();
		break;
	case 11:
		cm_doFwDownloadStatusReport();
		break;
	case 12:
		cm_doFirmwareUpgrade();
		break;
	case 13:
		cm_cancelFirmwareCheck();
		break;
	case 14:
		cm_cancelFirmwareUpgrade();
		break;
	case 15:
		cm_clearFwInProgress();
		break;
	case 16:
		cm_resetDefaultFlag = 1;
		notify_rc("resetdefault");
		break;
	case 17:
		cm_processOnboardingEvent(text);
		break;
	case 18:
		cm_refreshCostAndOnboarding();
		break;
	case 19:
		new_configuration(text, 1, applied);
		break;
	case 20:
		notify_rc("restart_wps");
		break;
	case 21:
		cm_requestTopology();
		break;
	case 23:
		cm_handleFeedback(text);
		break;
	case 27:
		band_optimisation();
		break;
	case 24:
		cm_handleReListUpdate(text);
		break;
	case 25:
		cm_handleAPListUpdate(text);
		break;
	case 28:
		notify_rc("reboot");
		break;
	case 29:
		cm_actionHandler(text);
		break;
	case 30:
		cm_updateStaBindingList(text);
		break;
	case 32:
		cm_obVifDownUp(0);
		break;
	case 33:
		cm_requestNetworkLevel();
		break;
	case 39:
		cm_deletedByCap = 1;
		CM_LOG("get CAP del newRE(%d)\n", notifyType);
		break;
	default:
		CM_LOG("no corresponding notify type(%d)\n", notifyType);
		break;
	}
}

} // namespace

void cm_notifyAct(int notifyType, const char *text)
{
	notify_act(notifyType, text, false);
}

namespace {

// The handler is found by the dispatcher from the agent's start on.
struct Registrar {
	Registrar() { cm_registerTcpHandler(REQ_NTF, cm_processREQ_NTF); }
} g_registrar;

} // namespace

int cm_getNotifyType(const char *text)
{
	JsonPtr o = parse(text);
	json_object *t = nullptr;
	if (!o || !json_object_object_get_ex(o.get(), "notify_type", &t))
		return 0;
	return json_object_get_int(t);
}

int cm_haveFeatureList(const char *text)
{
	JsonPtr o = parse(text);
	return o && json_object_object_get_ex(o.get(), "cfg_ver", nullptr) ? 1 : 0;
}

void cm_handleFeedback(const char *text)
{
	JsonPtr o = parse(text);
	if (!o || !json_object_is_type(o.get(), json_type_object))
		return;
	json_object_object_foreach(o.get(), name, value) {
		const char *v = value ? json_object_get_string(value) : "";
		nvram_set(name, v ? v : "");
	}
	notify_rc("restart_sendfeedback");
}

int cm_processREQ_NTF(int fd, cm_agentContext *, uint32_t, uint32_t lenWord, uint32_t crcWord,
		      cm_keyNegoState *, const unsigned char *payload)
{
	const uint32_t len = ntohl(lenWord);
	const uint32_t crc = ntohl(crcWord);
	if (!cm_selectSessionKey(1)) {
		CM_LOG("no session key be selected\n");
		return 0;
	}
	if (len == 0) {
		CM_LOG("legnth of REQ_NTF is equal to 0\n");
		return 0;
	}
	if (!payload || len > static_cast<uint32_t>(INT_MAX) ||
	    crc32_raw(0, payload, static_cast<int>(len)) != crc) {
		CM_LOG("Verify checksum error !!!\n");
		return 0;
	}
	unsigned char key[CM_KEY_LEN];
	const bool haveKey = cm_copyNewobKey(key);
	// The decrypted text holds the master's settings, secrets among them: it
	// is wiped before it is released and never logged.
	Plain plain(haveKey ? reinterpret_cast<char *>(cm_aesDecryptMsg(key, key, payload, static_cast<int>(len)))
			    : nullptr);
	OPENSSL_cleanse(key, sizeof(key));
	if (!plain) {
		CM_LOG("Failed to cm_aesDecryptMsg() !!!\n");
		return 0;
	}
	const char *text = plain.get();
	const int notifyType = cm_getNotifyType(text);
	// A new configuration is saved and applied before the notification is
	// answered: RSP_NTF tells the master that the node holds it. One the
	// node could not save or apply is refused (RES_NAK), so that the master
	// does not count it as delivered.
	const bool applied = carries_configuration(notifyType, text);
	bool saved = false;
	if (applied && !cm_saveAndApplyCfg(text, configuration_action(notifyType), &saved)) {
		if (!saved)
			CM_LOG("configuration not saved, notify type(%d) refused\n", notifyType);
		else
			CM_LOG("configuration not applied, notify type(%d) refused\n", notifyType);
		return 0;
	}

	unsigned char rsp[TLV_HEADER_LEN];
	tlv_write(rsp, RSP_NTF, 0, 0);
	if (!cm_writeAll(fd, rsp, sizeof(rsp))) {
		CM_LOG("Failed to socket write() !!!\n");
		return 0;
	}
	CM_LOG("notify type(%d)\n", notifyType);
	notify_act(notifyType, text, applied);
	plain.reset();

	if (notifyType == 4 || notifyType == 5)
		cfgact_pending = 1;
	if (notifyType == NOTIFY_CFGACT) {
		CM_LOG("got NOTIFY_CFGACT\n");
		cm_applyCfgAction(1);
	}
	return 1;
}
