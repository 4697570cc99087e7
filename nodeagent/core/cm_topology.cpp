/*
 * Sends the node's topology, level and cost requests to the master and handles the master's RSP_*
 * replies. Most replies go through open_reply, which selects the session key, treats a zero length
 * as an empty answer and otherwise opens the payload and hands its text to a per-reply callback.
 * The callbacks write the station list file, nvram level values or the context cost, or pass the
 * text to builder hooks. The group id reply is opened with the onboarding key instead, stores the
 * group and answers with an encrypted ACK_GROUPID on the same connection. A static Registrar
 * installs the handlers and the request hooks during static initialization.
 */
#include "cm_holders.h"
#include "cm_topology.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <json-c/json.h>
#include <openssl/crypto.h>

#include "cm_agent.h"
#include "cm_crypto.h"
#include "cm_files.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_onboarding.h"
#include "cm_rc.h"
#include "cm_report.h"
#include "cm_staunits.h"
#include "cm_utils.h"
#include "cm_wifi.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Null text, a parse failure and JSON that is not an object all give an empty pointer, logged
// once.
JsonPtr parse(const char *text)
{
	JsonPtr o(text ? json_tokener_parse(text) : nullptr);
	if (!o || !json_object_is_type(o.get(), json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		o.reset();
	}
	return o;
}

// A null object or a missing key gives nullptr, so lookups can be chained without checks.
json_object *member(json_object *o, const char *key)
{
	json_object *v = nullptr;
	return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// The master's replies under the session key: a key, then the empty
// payload (logged as emptyLog under caller's name when given, then
// onEmpty when given), then CRC and decryption, the text going to take.
// 0 when there was no key or the payload could not be opened, else 1.
int open_reply(const char *caller, uint32_t len, uint32_t crc, const unsigned char *payload, const char *emptyLog,
	       void (*onEmpty)(), void (*take)(const char *text))
{
	// The key is selected before the length is looked at, so an empty reply without a key returns
	// 0 and onEmpty does not run.
	if (!cm_selectSessionKey(1)) {
		CM_LOG("no session key be selected\n");
		return 0;
	}
	// Only len is converted here; cm_openSessionPayload gets len and crc still in network order.
	if (ntohl(len) == 0) {
		if (emptyLog)
			cm_log(caller, __LINE__, "%s", emptyLog);
		if (onEmpty)
			onEmpty();
		return 1;
	}
	Plain text(cm_openSessionPayload(len, crc, payload));
	if (!text)
		return 0;
	take(text.get());
	return 1;
}

std::string mac_request()
{
	JsonPtr o(json_object_new_object());
	if (!o)
		return std::string();
	const char *mac = get_lan_hwaddr();
	// The mac is "" when get_lan_hwaddr gives null.
	json_object_object_add(o.get(), "mac", json_object_new_string(mac ? mac : ""));
	return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
}

void take_timestamp(json_object *root)
{
	json_object *ts = member(root, "ts");
	// A missing ts leaves the onboarding timestamp as it was.
	if (ts)
		cm_setOnboardingTimestamp(static_cast<uint32_t>(json_object_get_int(ts)));
}

} // namespace

int cm_requestTopology()
{
	// Only a result of exactly 1 counts as success; any other value becomes 0.
	return cm_reportExchange(REQ_TOPOLOGY, std::string(), false, cm_topologyLog(__func__)) == 1 ? 1 : 0;
}

void cm_requestNetworkLevel()
{
	if (cm_reportExchange(REQ_LEVEL, mac_request(), true, cm_sendPacketLog(REQ_LEVEL)) != 1)
		CM_LOG("Fail to send TCP packet!\n");
}

void cm_requestNetworkCost()
{
	const int alg = nvram_get_int("trellon_alg");
	// When trellon_alg is 0 or 1, no cost request is sent.
	if (alg == 0 || alg == 1)
		return;
	if (cm_reportExchange(REQ_COST, mac_request(), true, cm_sendPacketLog(REQ_COST)) != 1)
		CM_LOG("Fail to send TCP packet!\n");
}

int cm_processRSP_TOPOLOGY(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			   const unsigned char *payload)
{
	// The callback cannot capture, so it names the function by hand in its log. The text is parsed
	// again and written back plain; text that does not parse writes nothing.
	return open_reply(__func__, len, crc, payload, "no network topology.\n", nullptr, [](const char *text) {
		JsonPtr o(json_tokener_parse(text));
		if (o && !cm_writeFileAtomic(CM_STALIST_FILE,
					     json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), 0644))
			cm_log("cm_processRSP_TOPOLOGY", __LINE__, "Failed to write %s\n", CM_STALIST_FILE);
	});
}

void cm_updateNetworkLevel(const char *text)
{
	JsonPtr o = parse(text);
	if (!o)
		return;
	if (json_object *v = member(o.get(), "maxlevel"))
		nvram_set_int("cfg_maxlevel", std::atoi(json_object_get_string(v)));
	if (json_object *v = member(o.get(), "level"))
		nvram_set_int("cfg_level", std::atoi(json_object_get_string(v)));
	take_timestamp(o.get());
}

int cm_processRSP_LEVEL(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			const unsigned char *payload)
{
	return open_reply(__func__, len, crc, payload, "no network level.\n", [] {
		nvram_set_int("cfg_maxlevel", -1);
		nvram_set_int("cfg_level", -1);
	}, cm_updateNetworkLevel);
}

void cm_updateNetworkCost(const char *text)
{
	JsonPtr o = parse(text);
	if (!o)
		return;
	if (json_object *v = member(o.get(), "cost")) {
		const int cost = std::atoi(json_object_get_string(v));
		// update_lldp_cost runs only on a change: a cost of 2 arriving twice updates it once.
		if (cost != cm_ctx.cost.load()) {
			cm_ctx.cost = cost;
			update_lldp_cost(cost);
		}
	}
	take_timestamp(o.get());
}

int cm_processRSP_COST(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
		       const unsigned char *payload)
{
	// An empty reply sets the cost to -1 without update_lldp_cost, so the next real cost is always
	// seen as a change.
	return open_reply(__func__, len, crc, payload, "no network cost.\n", [] { cm_ctx.cost = -1; },
			  cm_updateNetworkCost);
}

int cm_processRSP_RELIST(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			 const unsigned char *payload)
{
	return open_reply(__func__, len, crc, payload, "no re list.\n", nullptr, [](const char *text) {
		// When the hook is unset the text is dropped, yet the reply still returns 1.
		if (cm_builders.handleReListUpdate)
			cm_builders.handleReListUpdate(text);
	});
}

int cm_processRSP_APLIST(int, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			 const unsigned char *payload)
{
	return open_reply(__func__, len, crc, payload, nullptr, nullptr, [](const char *text) {
		if (cm_builders.handleAPListUpdate)
			cm_builders.handleAPListUpdate(text);
	});
}

int cm_updateGroupId(const char *text)
{
	JsonPtr o = parse(text);
	if (!o)
		return 0;
	json_object *id = member(o.get(), "id");
	if (!id) {
		CM_LOG("idObj is null\n");
		return 0;
	}
	const char *v = json_object_get_string(id);
	// Taking a group id also clears cfg_obkey and cfg_obifname and sets trel_ethernet to 3;
	// nothing is committed here.
	nvram_set("cfg_group", v ? v : "");
	if (nvram_get("cfg_obkey"))
		nvram_unset("cfg_obkey");
	if (nvram_get("cfg_obifname"))
		nvram_unset("cfg_obifname");
	nvram_set("trel_ethernet", "3");
	return 1;
}

std::string cm_prepareGroupId()
{
	JsonPtr o(json_object_new_object());
	if (!o) {
		CM_LOG("root is NULL\n");
		return std::string();
	}
	const char *macText = get_lan_hwaddr();
	// Without a LAN MAC the object stays empty and has no MAC or band fields.
	if (macText && *macText) {
		unsigned char mac[6];
		char back[18] = {0};
		// back stays "" when the MAC text does not parse; otherwise it holds ether_etoa's text of
		// the parsed bytes.
		if (ether_atoe(macText, mac))
			ether_etoa(mac, back);
		json_object_object_add(o.get(), "new_re_mac", json_object_new_string(back));
		for (const cm_staUnit &u : cm_usedStaUnits()) {
			const char *band = cm_staBandSuffix(u.nband);
			if (!band)
				continue;
			const char *sta = get_sta_hwaddr(u.unit);
			const std::string key = std::string("sta") + band;
			// Keys are sta2g, sta5g or sta6g; station MACs are cut to 17 characters and a null one
			// gives "".
			json_object_object_add(o.get(), key.c_str(),
					       json_object_new_string(std::string(sta ? sta : "", sta ? strnlen(sta, 17) : 0).c_str()));
		}
		json_object_object_add(o.get(), "cfg_bandnum", json_object_new_int(num_wl_bands.load()));
	}
	std::string out;
	if (!cm_reportText(o.get(), &out, __func__))
		return std::string();
	return out;
}

int cm_processRSP_GROUPID(int fd, cm_agentContext *, uint32_t, uint32_t len, uint32_t crc, cm_keyNegoState *,
			  const unsigned char *payload)
{
	// The onboarding key is wiped over CM_KEY_LEN bytes and freed on every return path.
	std::unique_ptr<unsigned char, void (*)(unsigned char *)> key(get_onboarding_key(), [](unsigned char *k) {
		if (k) {
			OPENSSL_cleanse(k, CM_KEY_LEN);
			std::free(k);
		}
	});
	if (!key) {
		CM_LOG("Onboarding key failed\n");
		return 0;
	}
	const uint32_t n = ntohl(len);
	if (n == 0) {
		CM_LOG("no group id.\n");
		return 0;
	}
	// The length is bounded by CM_TCP_BUF_LEN and the CRC over the sealed bytes is checked before
	// decrypting.
	if (!payload || n > static_cast<uint32_t>(CM_TCP_BUF_LEN) || crc32_raw(0, payload, static_cast<int>(n)) != ntohl(crc)) {
		CM_LOG("Verify checksum error !!!\n");
		return 0;
	}
	Plain text(reinterpret_cast<char *>(cm_aesDecryptMsg(key.get(), key.get(), payload, static_cast<int>(n))));
	if (!text) {
		CM_LOG("Failed to aes_decrypt() !!!\n");
		return 0;
	}
	if (!cm_updateGroupId(text.get())) {
		CM_LOG("fail to update group id\n");
		return 0;
	}
	const std::string ack = cm_prepareGroupId();
	if (ack.empty()) {
		CM_LOG("no contenet\n");
		return 0;
	}
	int msgLen = 0;
	unsigned char *msg = cm_aesEncryptMsg(key.get(), ACK_GROUPID, ack.c_str(), static_cast<int>(ack.size() + 1), &msgLen);
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return 0;
	}
	CM_LOG("Send ACK_GROUPID to server ...\n");
	// nvram_commit runs only when the whole ACK was written; a failed write leaves the new group
	// id set but uncommitted, and 1 is returned either way.
	if (cm_writeAll(fd, msg, static_cast<size_t>(msgLen)))
		nvram_commit();
	else
		CM_LOG("Failed to socket write() !!!\n");
	std::free(msg);
	return 1;
}

void cm_updateStaBindingList(const char *text)
{
	JsonPtr o = parse(text);
	if (!o)
		return;
	json_object *v = member(o.get(), "sta_binding_list");
	if (!v)
		return;
	const char *list = json_object_get_string(v);
	if (!list)
		list = "";
	// An unchanged list is left alone, so notify_rc fires only on a real change; a null value
	// compares as "".
	if (nvram_get_or_empty("sta_binding_list") == std::string(list))
		return;
	CM_LOG("sta binding list is changed, update it\n");
	nvram_set("sta_binding_list", list);
	notify_rc("update_sta_binding");
}

namespace {

// Built during static initialization; the cost hook wraps cm_requestNetworkCost, which returns
// nothing, and always reports 1.
struct Registrar {
	Registrar()
	{
		cm_registerTcpHandler(RSP_TOPOLOGY, cm_processRSP_TOPOLOGY);
		cm_registerTcpHandler(RSP_GROUPID, cm_processRSP_GROUPID);
		cm_registerTcpHandler(RSP_LEVEL, cm_processRSP_LEVEL);
		cm_registerTcpHandler(RSP_COST, cm_processRSP_COST);
		cm_registerTcpHandler(RSP_RELIST, cm_processRSP_RELIST);
		cm_registerTcpHandler(RSP_APLIST, cm_processRSP_APLIST);
		cm_localEvents.requestTopology = cm_requestTopology;
		cm_setNetworkCostRequest([] {
			cm_requestNetworkCost();
			return 1;
		});
	}
} g_registrar;

} // namespace
