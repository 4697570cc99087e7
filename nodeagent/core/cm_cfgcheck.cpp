/*
 * Builds and answers the configuration check exchange with the master. cm_prepareCheckMsg turns
 * the node's model, mode, bands, feature list and, for a full report, its station MACs, capability
 * and private features into one JSON text; cm_checkCfgState sends it as REQ_CHK through
 * cm_reportExchange and then applies any saved configuration. cm_processRSP_CHK opens the master's
 * sealed answer with the session key, saves it, and returns an encrypted ACK_CHK carrying the LAN
 * MAC. A static Registrar hooks both into the agent before main runs.
 */
#include "cm_cfgcheck.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_agent.h"
#include "cm_capability.h"
#include "cm_cfgapply.h"
#include "cm_cfgfile.h"
#include "cm_feature.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_holders.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_report.h"
#include "cm_sched.h"
#include "cm_staunits.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Largest size read from /tmp/misc.json.
constexpr size_t kMiscFileMax = 16384;

// The per-band lists of the "feature" array, with the band's suffix.
const char *const kBandSuffix[4] = {"2g", "5g", "5g1", "b4"};
// Each pattern holds exactly one "%s", which cm_addDynamicFeature replaces with the band suffix.
const char *const kBandList[] = {"basic_%s", "channel_%s", "advanced_%s", "macfilter_%s",
				 "radius_%s", "roaming_assistant_%s", "timesched_%s",
				 "timeschedv2_%s", "bsd_steering_policy_%s",
				 "bsd_sta_select_policy_%s", "bsd_if_select_%s",
				 "bsd_if_qualify_%s", "basic_%s_g1", "basic_%s_g2", "basic_%s_g3",
				 "advanced_%s_g1", "advanced_%s_g2", "advanced_%s_g3", "11ax_%s",
				 "ofdma_%s", "bw_160_%s"};
const char *const kCommonList[] = {
	"smart_connect", "roaming_assistant", "bsd_steering_policy_5g_x",
	"bsd_sta_select_policy_5g_x", "bsd_if_select_5g_x", "bsd_if_qualify_5g_x",
	"bsd_bounce_detect", "bsd_bounce_detect_x", "wps", "router_login", "time_zone",
	"ntp_server", "telnet_server", "ssh_server", "log_server", "feedback", "misc",
	"backhalctrl_eap", "reboot_schedule", "acs_dfs", "rssi_method", "connection_diagnostic",
	"sta_bind_ap", "local_access"};
const int kPrivateFixed[] = {119, 123, 201, 202}; // location, backhalctrl, force_topology, link_aggregation

// The name as the subfeature table has it (by its id), so that a name the
// table lacks adds nothing.
const char *table_name(const char *name)
{
	// Returns the table's own string rather than the caller's, so the pointer outlives a temporary
	// name; a listed name whose id has no subfeature name yields null too.
	for (const subfeature_entry *e = subfeature_table; e->name; ++e)
		if (std::strcmp(e->name, name) == 0)
			return cm_getSubfeatureName(e->id) ? e->name : nullptr;
	return nullptr;
}

void add_feature(json_object *array, const char *name)
{
	const char *n = table_name(name);
	if (n)
		json_object_array_add(array, json_object_new_string(n));
}

// Example: with two bands, "basic_%s" gives "basic_2g" and "basic_5g"; then the common names
// follow. A band count above four stops after the four known suffixes.
void cm_addDynamicFeature(json_object *array)
{
	const int bands = num_wl_bands.load();
	for (int i = 0; i < bands; ++i) {
		if (i >= 4) {
			CM_LOG("wifiBand(%d) is NULL\n", i);
			break;
		}
		for (const char *pattern : kBandList) {
			// The pattern's one "%s" is the band's suffix.
			std::string name(pattern);
			name.replace(name.find("%s"), 2, kBandSuffix[i]);
			add_feature(array, name.c_str());
		}
	}
	for (const char *name : kCommonList)
		add_feature(array, name);
}

void add_text(json_object *obj, const char *key, const std::string &value)
{
	json_object_object_add(obj, key, json_object_new_string(value.c_str()));
}

} // namespace

bool cm_checkCfgInfo(const char *text)
{
	// Null text, unparsable text and JSON that is not an object all return false without writing.
	json_object *root = text ? json_tokener_parse(text) : nullptr;
	if (!root || !json_object_is_type(root, json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		json_object_put(root);
		return false;
	}
	const bool saved = cm_writeCfgFile(root);
	if (!saved)
		CM_LOG("Failed to write the configuration\n");
	json_object_put(root);
	return saved;
}

// isCheck 1 builds the short check message; 0 adds station MACs, capability, misc_info and
// private_feature. Returns the length written into buffer (which needs CM_CHECK_MSG_BUF bytes), 0
// when building fails, -1 when the text is too long.
int cm_prepareCheckMsg(char *buffer, int isCheck)
{
	JsonPtr root(json_object_new_object());
	if (!root) {
		CM_LOG("root is NULL\n");
		return 0;
	}
	json_object *r = root.get();
	if (isCheck)
		add_text(r, "cfg_ver", nvram_get_or_empty("cfg_ver"));
	if (!isCheck) {
		for (const cm_staUnit &u : cm_usedStaUnits()) {
			const char *band = cm_staBandSuffix(u.nband);
			if (!band)
				continue;
			char key[32];
			const char *sta = get_sta_hwaddr(u.unit);
			std::snprintf(key, sizeof(key), "sta%s", band);
			// At most 17 characters of the station MAC are kept.
			add_text(r, key, std::string(sta ? sta : "", sta ? strnlen(sta, 17) : 0));
			char mode[32];
			std::snprintf(mode, sizeof(mode), "wl%d_mode", u.unit);
			const char *m = nvram_get(mode);
			// The traffic MAC is reported unless the unit's mode is "wet".
			if (!m || std::strcmp(m, "wet") != 0) {
				std::snprintf(key, sizeof(key), "sta%s_traffic", band);
				add_text(r, key, cm_trafficMac(u.unit));
			}
		}
		json_object *cap = cm_generateCapability(CM_ROLE_NODE, static_capability_table);
		if (cap)
			json_object_object_add(r, "capability", cap);
		std::string misc;
		if (cm_readOutsideFile("/tmp/misc.json", kMiscFileMax, &misc)) {
			json_object *m = json_tokener_parse(misc.c_str());
			// An unreadable or unparsable misc file is left out without error.
			if (m)
				json_object_object_add(r, "misc_info", m);
		}
	}
	add_text(r, "model_name", get_productid());
	add_text(r, "sw_mode", nvram_get_or_empty("sw_mode"));
	json_object_object_add(r, "cfg_bandnum", json_object_new_int(num_wl_bands.load()));
	add_text(r, "vendor", "CVX");
	add_text(r, "bandindex_version", "2");
	cm_addBandType(r);
	const char *mac = get_lan_hwaddr();
	add_text(r, "mac", mac ? mac : "");
	json_object *feature = json_object_new_array();
	if (feature) {
		cm_addDynamicFeature(feature);
		json_object_object_add(r, "feature", feature);
	}
	if (!isCheck) {
		json_object *priv = json_object_new_array();
		if (priv) {
			for (int id : kPrivateFixed) {
				const char *n = cm_getSubfeatureName(id);
				if (n)
					json_object_array_add(priv, json_object_new_string(n));
			}
			cm_addDynamicPrivateFeature(priv, num_wl_bands.load(), CM_ROLE_NODE);
			json_object_object_add(r, "private_feature", priv);
		}
	}
	size_t len = 0;
	const char *text = json_object_to_json_string_length(r, JSON_C_TO_STRING_PLAIN, &len);
	if (!text)
		return 0;
	// The text plus its terminating NUL must fit in the buffer.
	if (len > static_cast<size_t>(CM_CHECK_MSG_BUF - 1)) {
		CM_LOG("check message too long (%zu), not sent\n", len);
		return -1;
	}
	std::memcpy(buffer, text, len + 1);
	return static_cast<int>(len);
}

// Answers the master's RSP_CHK: a zero length (sent in network order) means no configuration and
// is still acknowledged. Returns 1 once the ack was built and its write tried, even if the write
// failed; 0 otherwise. The copied key pair is wiped on every path.
int cm_processRSP_CHK(int fd, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
		      const unsigned char *payload)
{
	cm_keyPair kp;
	if (!cm_copySessionKeys(&kp)) {
		CM_LOG("no session key be selected\n");
		return 0;
	}
	if (ntohl(len) == 0) {
		CM_LOG("no config will be apply.\n");
	} else {
		char *plain = cm_openSessionPayload(len, crc, payload);
		if (!plain) {
			cm_clearKeyPair(&kp);
			return 0;
		}
		const bool saved = cm_saveCfg(plain);
		cm_freePlain(plain);
		if (!saved) {
			// Not acknowledged: the master must not count a configuration
			// the node could not keep as delivered.
			cm_clearKeyPair(&kp);
			return 0;
		}
	}
	char ack[128];
	const char *mac = get_lan_hwaddr();
	// The MAC is the platform's fixed-form text; the JSON library still
	// writes it so that nothing in it can change the form.
	JsonPtr obj(json_object_new_object());
	if (!obj) {
		cm_clearKeyPair(&kp);
		return 0;
	}
	json_object_object_add(obj.get(), "mac", json_object_new_string(mac ? mac : ""));
	std::snprintf(ack, sizeof(ack), "%s", json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN));
	int msgLen = 0;
	// The ack is sealed with the current session key copied before the payload was opened, with
	// its NUL counted in the length.
	unsigned char *msg = cm_aesEncryptMsg(kp.current, ACK_CHK, ack, static_cast<int>(std::strlen(ack) + 1), &msgLen);
	cm_clearKeyPair(&kp);
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return 0;
	}
	if (!cm_writeAll(fd, msg, static_cast<size_t>(msgLen)))
		CM_LOG("Failed to socket write() !!!\n");
	std::free(msg);
	return 1;
}

void cm_checkCfgState()
{
	// In PERCHECK with a configuration file already present, no check is sent.
	if (curState.load() == CM_STATE_PERCHECK && cm_haveCfgFile())
		return;
	std::unique_ptr<char[]> buf(new char[CM_CHECK_MSG_BUF]);
	std::memset(buf.get(), 0, CM_CHECK_MSG_BUF);
	const int len = cm_prepareCheckMsg(buf.get(), 1);
	// A message too long for the buffer is not sent at all.
	if (len < 0)
		return;
	bool sent = false;
	cm_reportExchange(REQ_CHK, std::string(buf.get(), static_cast<size_t>(len)), true, cm_checkLog(__func__), &sent);
	// Once the check went out, the configuration RSP_CHK saved is applied,
	// whatever the rest of the exchange did (without a file the apply
	// returns at once).
	if (sent && !cfgact_pending.load())
		cm_applyCfgAction(1);
}

namespace {

// Runs at static initialisation, so the handler and periodic hook are in place before the agent
// starts.
struct Registrar {
	Registrar()
	{
		cm_registerTcpHandler(RSP_CHK, cm_processRSP_CHK);
		cm_periodic.checkCfg = cm_checkCfgState;
	}
} g_registrar;

} // namespace
