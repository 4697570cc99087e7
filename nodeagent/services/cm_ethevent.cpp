/*
 * Forwards the Ethernet event daemon's "ethevent" IPC texts to the master as onboarding reports.
 * The static Registrar registers cm_ethEventPacketProcess, which reads the event id. It routes a
 * probe list, only while onboarding is available, or an onboarding status. Each handler parses the
 * text again, checks the member types and builds its report with cm_buildOnboardingReport plus its
 * own node members. The report goes over TCP as REQ_ONBOARDING; an empty report means it was over
 * its limit, and nothing is sent.
 */
#include "cm_ethevent.h"

#include <openssl/crypto.h>
#include <string>

#include "cm_dispatch.h"
#include "cm_evjson.h"
#include "cm_ipc.h"
#include "cm_log.h"
#include "cm_rc.h"
#include "cm_wevent.h"
#include "shared.h"

namespace {

std::string lan_mac()
{
	// The LAN MAC cut to 31 characters, the same form the client list uses as its key.
	return std::string(get_lan_hwaddr()).substr(0, 31);
}

// The inner object of an "ethevent" text, nullptr (logged) when the text
// does not parse or holds no object there.
json_object *eth_event(const char *text, cm_jsonPtr *root)
{
	*root = cm_parseJson(text);
	if (!*root) {
		CM_LOG("error for json parse\n");
		return nullptr;
	}
	json_object *ev = cm_member(root->get(), "ethevent", json_type_object);
	if (!ev)
		CM_LOG("ethEventObj is not an object\n");
	return ev;
}

std::string new_re_mac()
{
	char buf[32] = {0};
	if (cm_localEvents.newReMac)
		cm_localEvents.newReMac(buf, sizeof(buf));
	// Filled by the newReMac hook when one is set, otherwise empty. The last byte is forced to
	// NUL, so a hook that fills all 32 bytes still leaves a terminated text.
	buf[sizeof(buf) - 1] = 0;
	return buf;
}

} // namespace

std::string cm_buildEthProbeReport(const char *lanMac, json_object *etherList)
{
	// Status 0. ether_list shares the caller's object by reference, and source is 2.
	const std::string text = cm_buildOnboardingReport(0, lanMac, [&](json_object *node) {
		json_object_object_add(node, "ether_list", json_object_get(etherList));
		json_object_object_add(node, "source", json_object_new_int(2));
	});
	// A report longer than 1023 characters gives "", which callers treat as no report.
	if (text.size() > CM_ETH_PROBE_REPORT_MAX) {
		CM_LOG("ethernet probe report of %zu characters is too long, not sent\n", text.size());
		return "";
	}
	return text;
}

std::string cm_buildEthStatusReport(const char *lanMac, int status, const char *newReMac, const char *obKey)
{
	const std::string text = cm_buildOnboardingReport(status, lanMac, [&](json_object *node) {
		json_object_object_add(node, "mac", json_object_new_string(newReMac ? newReMac : ""));
		// ob_key is added only for status 3; any other status carries just the new node's MAC.
		if (status == CM_ETH_OB_STATUS_KEY)
			json_object_object_add(node, "ob_key", json_object_new_string(obKey ? obKey : ""));
	});
	if (text.size() > CM_ETH_STATUS_REPORT_MAX) {
		// The text is left out of the log because it may hold the key.
		CM_LOG("ethernet onboarding status report is too long, not sent\n");
		return "";
	}
	return text;
}

int cm_ethEventPacketProcess(const char *text)
{
	int eid = 0;
	if (!cm_eventIdOf(text, "ethevent", "ethEventObj", &eid, __func__))
		return 0;
	switch (eid) {
	case CM_ETHEVENT_PROBE_LIST:
		// When onboarding is not available the probe list is dropped, and 1 is still returned.
		if (cm_obAvailable())
			cm_processEthProbeReq(text);
		break;
	case CM_ETHEVENT_OB_STATUS:
		cm_processEthOnboardingStatus(text);
		break;
	default:
		CM_LOG("unknown event id\n");
		break;
	}
	// 1 for any id that was read, even an unknown id or one whose handler failed.
	return 1;
}

int cm_processEthProbeReq(const char *text)
{
	cm_jsonPtr root;
	json_object *ev = eth_event(text, &root);
	if (!ev)
		return 0;
	json_object *list = cm_anyMember(ev, "ether_list");
	if (!list) {
		CM_LOG("etherListObj is null\n");
		return 0;
	}
	if (!json_object_is_type(list, json_type_array) && !json_object_is_type(list, json_type_object)) {
		CM_LOG("etherListObj is neither a list nor an object, dropped\n");
		return 0;
	}
	const std::string report = cm_buildEthProbeReport(lan_mac().c_str(), list);
	// The report is already a separate text, so the parse tree is freed before the send.
	root.reset();
	if (report.empty())
		return 0;
	if (!cm_sendTcpPacket(REQ_ONBOARDING, report.c_str())) {
		CM_LOG("Fail to send TCP packet!\n");
		return 0;
	}
	return 1;
}

int cm_processEthOnboardingStatus(const char *text)
{
	cm_jsonPtr root;
	json_object *ev = eth_event(text, &root);
	if (!ev)
		return 0;
	json_object *statusObj = cm_anyMember(ev, "ob_status");
	if (!statusObj) {
		CM_LOG("obStatusObj is null\n");
		return 0;
	}
	int status = 0;
	if (!cm_eventId(statusObj, &status)) {
		CM_LOG("invalid ob_status, dropped\n");
		return 0;
	}
	json_object *keyObj = nullptr;
	// A status-3 event without a text "ob_key" is dropped, so no key report is built with a
	// missing key.
	if (status == CM_ETH_OB_STATUS_KEY) {
		json_object *k = cm_anyMember(ev, "ob_key");
		if (!k) {
			CM_LOG("obKeyObj is null\n");
			return 0;
		}
		if (!json_object_is_type(k, json_type_string)) {
			CM_LOG("ob_key is not a text, dropped\n");
			return 0;
		}
		keyObj = k;
	}
	std::string report = cm_buildEthStatusReport(lan_mac().c_str(), status, new_re_mac().c_str(),
						     keyObj ? json_object_get_string(keyObj) : nullptr);
	root.reset();
	if (report.empty())
		return 0;
	const int sent = cm_sendTcpPacket(REQ_ONBOARDING, report.c_str());
	// The report is wiped after the send, whatever the result, because it may hold the onboarding
	// key.
	OPENSSL_cleanse(&report[0], report.size());
	if (!sent) {
		CM_LOG("Fail to send TCP packet!\n");
		return 0;
	}
	return 1;
}

namespace {

struct Registrar {
	// Runs during static initialization, before main.
	Registrar() { cm_registerIpcHandler("ethevent", cm_ethEventPacketProcess); }
} g_registrar;

} // namespace
