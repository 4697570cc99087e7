/*
 * The node's roaming relay: events from the roaming assistant arrive over IPC as "RAST" and are
 * dispatched by EID, and datagrams from other nodes arrive under the group key and are dispatched
 * by type. A station monitor event is broadcast as REQ_STAMON. Each node's assistant answers
 * through RSP_STAMON, and the answers are collected per station into a report file guarded by
 * RoamingLock. After a wait, the strongest answer is sent back to the assistant as a candidate
 * event. With 802.11k and a gather method other than 2, a beacon report file read under a named
 * lock is polled and chosen from instead. Both report files are removed once a choice is made.
 */
#include "cm_roaming.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include "cm_action.h"
#include "cm_agent.h"
#include "cm_files.h"
#include "cm_ipc.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_relay.h"
#include "cm_udp.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

// Waits in milliseconds: for RSP_STAMON answers, between beacon report polls, and once when the
// beacon report state is unknown. A negative value in cm_setRoamingWaitsForTest restores these
// defaults.
std::atomic<int> g_answersMs{3000};
std::atomic<int> g_bcnStepMs{1000};
std::atomic<int> g_bcnMissingMs{3000};

// The limit passed to both file readers for a report file.
constexpr size_t kReportMax = 65536; // longest report file read

using rast_event_fn = int (*)(const char *);

// Assistant event ids handled here. EID 3 is absent because it is the candidate event this file
// sends to the assistant, not one it receives.
const eid_handler_entry<rast_event_fn> rast_event_table[] = {
	{1, cm_processStaMon},
	{2, cm_processStaMonReport},
	{4, cm_processStaAcl},
	{-1, nullptr},
};

const eid_handler_entry<cm_relayPacketFn> roaming_packet_table[] = {
	{REQ_STAMON, cm_processREQ_STAMON},
	{RSP_STAMON, cm_processRSP_STAMON},
	{REQ_ACL, cm_processREQ_ACL},
	{REQ_STAFILTER, cm_processREQ_STAFILTER},
	{REQ_EXAPCHECK, cm_processREQ_EXAPCHECK},
	{-1, nullptr},
};

// A namespace-scope object whose constructor registers the IPC handler for "RAST" and the relay
// entry for roaming datagrams during static initialization.
struct Registrar {
	Registrar()
	{
		cm_registerIpcHandler("RAST", cm_rastPacketProcess);
		cm_setRoamingRelay(cm_processRoamingPkt);
	}
} g_registrar;

// Held for every read, write and deletion of the station report files.
struct RoamingLock {
	// roamingLock is a process mutex. Beacon report files use the node-wide named lock instead,
	// since another process touches them.
	RoamingLock() { pthread_mutex_lock(&roamingLock); }
	~RoamingLock() { pthread_mutex_unlock(&roamingLock); }
	RoamingLock(const RoamingLock &) = delete;
	RoamingLock &operator=(const RoamingLock &) = delete;
};

std::string report_path(const std::string &sta)
{
	// Callers pass only a 17-character MAC text, checked by cm_isMacText or station_of, so the
	// name cannot leave CM_ROAMING_DIR.
	return CM_ROAMING_DIR + sta;
}

// The name of the beacon report file's named lock, shared with the assistant.
std::string bcn_name(const std::string &sta)
{
	// For example "aa:bb:cc:dd:ee:ff_bcn_rpt". The same text names both the lock and the file in
	// CM_ROAMING_DIR.
	return sta + "_bcn_rpt";
}

void sleep_ms(int ms)
{
	if (ms > 0)
		usleep(static_cast<useconds_t>(ms) * 1000);
}

int roaming_tolerance()
{
	// cfg_rrt when set, else 10. An answer must beat the current signal plus this value. With a
	// station at -70 the bar is -60, so -62 loses and -58 wins.
	return nvram_get("cfg_rrt") ? nvram_get_int("cfg_rrt") : 10;
}

// The parsed object of a JSON file, or nullptr.
cm_jsonPtr load_json(const std::string &path, bool own)
{
	std::string text;
	// Station report files written by save_json go through the own-file reader. The beacon report
	// goes through the outside-file reader.
	const bool read = own ? cm_readOwnFile(path.c_str(), kReportMax, &text)
			      : cm_readOutsideFile(path.c_str(), kReportMax, &text);
	if (!read)
		return nullptr;
	cm_jsonPtr o(json_tokener_parse(text.c_str()));
	// A valid JSON value that is not an object counts as no file.
	if (o && !json_object_is_type(o.get(), json_type_object))
		o.reset();
	return o;
}

bool save_json(const std::string &path, json_object *o)
{
	const char *t = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	return t && cm_writeFileAtomic(path.c_str(), t, 0644);
}

std::string cut(const std::string &s, size_t n)
{
	// Truncates to the field limits the handlers use: 18 for a forced target, 31 for addresses, 7
	// for RSSI and band texts.
	return s.size() > n ? s.substr(0, n) : s;
}

// The "RAST" object of an event text (nullptr when there is none); root
// keeps it alive.
json_object *rast_of(const char *text, cm_jsonPtr *root)
{
	// The returned object is borrowed from *root and lives only while the caller keeps root.
	root->reset(text ? json_tokener_parse(text) : nullptr);
	json_object *r = cm_member(root->get(), "RAST");
	return r && json_object_is_type(r, json_type_object) ? r : nullptr;
}

// A station text usable as a file name, else empty.
std::string station_of(json_object *rast)
{
	const std::string sta = cm_memberText(rast, "STA");
	return cm_isMacText(sta) ? sta : std::string();
}

// Plaintext checks shared by every packet: decrypted and JSON.
cm_jsonPtr parse_packet(const char *plain, const char *sender, const char *caller)
{
	cm_jsonPtr o(json_tokener_parse(plain));
	if (!o || !json_object_is_type(o.get(), json_type_object)) {
		cm_log(caller, __LINE__, "malformed JSON from %s, dropped\n", sender ? sender : "");
		return nullptr;
	}
	return o;
}

int send_to_rast(const std::string &text)
{
	return cm_sendEventToRast(text.c_str());
}

// This node's MACs that a roaming candidate may name.
bool is_own_candidate(const std::string &candidate)
{
	// Units are numbered by position in wl_ifnames. Unit 3 and units above 4 are skipped but still
	// counted, as are units without wlN_nband. In repeater mode (re_mode 1) the MAC of
	// wlN.1_ifname is compared, otherwise wlN_ifname. The LAN MAC is compared last. All
	// comparisons ignore case.
	std::istringstream in(nvram_get_or_empty("wl_ifnames"));
	std::string word;
	const bool re = nvram_get_int("re_mode") == 1;
	for (int unit = 0; in >> word; ++unit) {
		if (unit > 4 || unit == 3)
			continue;
		char key[64];
		std::snprintf(key, sizeof(key), "wl%d_nband", unit);
		if (!nvram_get(key))
			continue;
		if (re)
			std::snprintf(key, sizeof(key), "wl%d.1_ifname", unit);
		else
			std::snprintf(key, sizeof(key), "wl%d_ifname", unit);
		const std::string ifname = nvram_get_or_empty(key);
		if (ifname.empty())
			continue;
		// The address text is heap memory and is freed right after the comparison.
		char *mac = get_hwaddr_by_ifname(ifname.c_str());
		const bool same = mac && strcasecmp(mac, candidate.c_str()) == 0;
		std::free(mac);
		if (same)
			return true;
	}
	const char *lan = get_lan_hwaddr();
	return lan && strcasecmp(lan, candidate.c_str()) == 0;
}

} // namespace

void cm_setRoamingWaitsForTest(int answersMs, int bcnStepMs, int bcnMissingMs)
{
	g_answersMs = answersMs >= 0 ? answersMs : 3000;
	g_bcnStepMs = bcnStepMs >= 0 ? bcnStepMs : 1000;
	g_bcnMissingMs = bcnMissingMs >= 0 ? bcnMissingMs : 3000;
}

int cm_rastPacketProcess(const char *text)
{
	// While the group key is expired, every assistant event is refused with 0.
	if (cm_checkGroupKeyExpire()) {
		CM_LOG("group key expired\n");
		return 0;
	}
	cm_jsonPtr root;
	json_object *rast = rast_of(text, &root);
	// An event without EID is ignored with 1. A non-integer EID leaves eid at 0, which no row
	// matches, so it is logged as unknown and also returns 1.
	if (!cm_member(rast, "EID"))
		return 1;
	int eid = 0;
	cm_memberInt(rast, "EID", &eid);
	rast_event_fn fn = cm_findEidHandler(rast_event_table, eid);
	if (!fn) {
		CM_LOG("no corresponding function pointer(%d)\n", eid);
		return 1;
	}
	const int r = fn(text);
	if (r == 0)
		CM_LOG("fail to process corresponding event\n");
	return r;
}

int cm_processStaMon(const char *text)
{
	cm_jsonPtr root;
	json_object *rast = rast_of(text, &root);
	const std::string sta = station_of(rast);
	const std::string rssiText = cm_memberText(rast, "RSSI");
	const std::string band = cm_memberText(rast, "BAND");
	// Gather method defaults to 2, which is the broadcast-and-collect path.
	int forceRoaming = 0, blockTime = 0, method = 2, support11k = 0, rssi = 0;
	cm_memberInt(rast, "FORCE_ROAMING", &forceRoaming);
	std::string forcedTarget;
	if (forceRoaming) {
		forcedTarget = cut(cm_memberText(rast, "FORCE_ROAMING_TARGET"), 18);
		cm_memberInt(rast, "FORCE_ROAMING_BLOCKTIME", &blockTime);
	}
	cm_memberInt(rast, "RSSI_INFO_GATHER_METHOD", &method);
	cm_memberInt(rast, "SUPPORT_11K", &support11k);

	int result = 0;
	// The broadcast is skipped only when the station supports 11k with a method other than 2. A
	// failed broadcast ends the event with 0 before any report file is touched.
	if (!(support11k && method != 2)) {
		if (!cm_sendGroupPacket(REQ_STAMON, text, cm_broadcastText().c_str(), __func__))
			return 0;
		result = 1;
	}
	if (sta.empty() || rssiText.empty() || band.empty() || !cm_memberInt(rast, "RSSI", &rssi)) {
		CM_LOG("no sta and rssi info\n");
		return result;
	}
	// Beacon report path: not forced roaming, 11k, and method not 2.
	if (forceRoaming == 0 && method != 2 && support11k) {
		int ok = checkBeaconReportOK(sta.c_str());
		// -1 (no file or no STA_REPORTED) gets one wait of g_bcnMissingMs. 0 gets up to nine polls
		// g_bcnStepMs apart (about 9 s by default) until it turns 1. A choice is attempted
		// whatever the final state.
		if (ok == -1) {
			sleep_ms(g_bcnMissingMs.load());
		} else {
			for (int i = 0; i < 9 && ok == 0; ++i) {
				sleep_ms(g_bcnStepMs.load());
				ok = checkBeaconReportOK(sta.c_str());
			}
		}
		return cm_selectApCandidatebyBeaconReport(sta.c_str());
	}
	{
		// Starts a fresh collection holding only {"BAND":{"BAND":band}}, replacing any answers
		// left from before. cm_selectApCandidate reads the band from that nested member.
		cm_jsonPtr file(json_object_new_object());
		json_object *b = json_object_new_object();
		json_object_object_add(b, "BAND", json_object_new_string(band.c_str()));
		json_object_object_add(file.get(), "BAND", b);
		RoamingLock lock;
		if (!save_json(report_path(sta), file.get()))
			CM_LOG("cannot write %s\n", report_path(sta).c_str());
	}
	// The wait runs outside the lock so cm_processRSP_STAMON can add answers to the file
	// meanwhile.
	sleep_ms(g_answersMs.load());
	cm_selectApCandidate(sta.c_str(), rssi, forceRoaming, blockTime, forcedTarget.c_str());
	// The result reflects the broadcast, not whether a candidate was sent.
	return result;
}

int cm_processStaMonReport(const char *text)
{
	cm_jsonPtr root;
	json_object *rast = rast_of(text, &root);
	// The assistant's report goes only to its PIP. PIP is the address of the node that asked,
	// added by cm_convertData in cm_processREQ_STAMON. A report without PIP is ignored with 1.
	if (!cm_member(rast, "PIP"))
		return 1;
	const std::string pip = cut(cm_memberText(rast, "PIP"), 31);
	return cm_sendGroupPacket(RSP_STAMON, text, pip.c_str(), __func__);
}

int cm_processStaAcl(const char *text)
{
	return cm_sendGroupPacket(REQ_ACL, text, cm_broadcastText().c_str(), __func__);
}

int cm_processRoamingPkt(uint32_t type, uint32_t len, uint32_t, const unsigned char *payload,
			 const char *sender)
{
	// The third field of the datagram header is not used by these handlers.
	return cm_runRelayPacket(roaming_packet_table, type, len, payload, sender, false, __func__);
}

int cm_convertData(const char *text, const char *sender, char *out, int size)
{
	return cm_convertText(text, "RAST", sender, out, size, __func__);
}

int cm_processREQ_STAMON(const unsigned char *payload, int len, const char *sender)
{
	cm_plainPtr plain = cm_openGroupPacket(payload, len, sender, __func__);
	if (!plain)
		return 0;
	if (!parse_packet(plain.get(), sender, __func__))
		return 0;
	// The request is converted with the sender as PIP so that the assistant's report can be
	// returned to it. A conversion longer than CM_RAST_TEXT_MAX yields 0 and is not forwarded, yet
	// the datagram still counts as handled.
	char out[CM_RAST_TEXT_MAX + 1];
	if (cm_convertData(plain.get(), sender, out, sizeof(out)) > 0)
		cm_sendEventToRast(out);
	return 1;
}

int cm_processRSP_STAMON(const unsigned char *payload, int len, const char *sender)
{
	cm_plainPtr plain = cm_openGroupPacket(payload, len, sender, __func__);
	if (!plain)
		return 0;
	cm_jsonPtr root(json_tokener_parse(plain.get()));
	if (!root) {
		CM_LOG("no valid content\n");
		return 0;
	}
	json_object *rast = cm_member(root.get(), "RAST");
	const std::string ap = cut(cm_memberText(rast, "AP"), 31);
	const std::string sta = station_of(rast);
	const std::string rssi = cut(cm_memberText(rast, "RSSI"), 7);
	// An answer lacking AP, a MAC station or RSSI is handled with 1 and nothing is recorded.
	if (ap.empty() || sta.empty() || rssi.empty()) {
		CM_LOG("the content is invalid\n");
		return 1;
	}
	// Presence is taken before cutting, so a member with an empty value is still stored as an
	// empty text.
	const bool hasCriteria = cm_member(rast, "AP_RSSI_CRITERIA") != nullptr;
	const bool hasTarget = cm_member(rast, "AP_TARGET_MAC") != nullptr;
	const std::string criteria = cut(cm_memberText(rast, "AP_RSSI_CRITERIA"), 7);
	const std::string target = cut(cm_memberText(rast, "AP_TARGET_MAC"), 31);

	// The lock spans load through save, so two answers arriving together cannot overwrite each
	// other's entry.
	RoamingLock lock;
	cm_jsonPtr file = load_json(report_path(sta), true);
	// With no file, no collection is running for this station, either because none was started or
	// a choice has already removed it. A late answer is dropped here.
	if (!file) {
		CM_LOG("no file or valid content\n");
		return 1;
	}
	if (cm_member(file.get(), ap.c_str()))
		return 1; // the first answer of an AP counts
	// The count includes the BAND member.
	if (json_object_object_length(file.get()) > CM_ROAMING_MAX_ANSWERS) {
		CM_LOG("too many answers for %s, %s dropped\n", sta.c_str(), sender ? sender : "");
		return 1;
	}
	json_object *entry = json_object_new_object();
	json_object_object_add(entry, "RSSI", json_object_new_string(rssi.c_str()));
	if (hasCriteria)
		json_object_object_add(entry, "AP_RSSI_CRITERIA", json_object_new_string(criteria.c_str()));
	if (hasTarget)
		json_object_object_add(entry, "AP_TARGET_MAC", json_object_new_string(target.c_str()));
	json_object_object_add(file.get(), ap.c_str(), entry);
	if (!save_json(report_path(sta), file.get()))
		CM_LOG("cannot write %s\n", report_path(sta).c_str());
	return 1;
}

int cm_processREQ_ACL(const unsigned char *payload, int len, const char *sender)
{
	cm_plainPtr plain = cm_openGroupPacket(payload, len, sender, __func__);
	if (!plain)
		return 0;
	cm_jsonPtr root = parse_packet(plain.get(), sender, __func__);
	if (!root)
		return 0;
	json_object *rast = cm_member(root.get(), "RAST");
	// A request naming one of this node's own MACs as candidate is dropped. Others are forwarded
	// without PIP.
	if (rast && cm_member(rast, "CANDIDATE")) {
		const std::string candidate = cm_memberText(rast, "CANDIDATE");
		if (is_own_candidate(candidate)) {
			CM_LOG("candidate %s is this node, dropped\n", candidate.c_str());
			return 1;
		}
	}
	char out[CM_RAST_TEXT_MAX + 1];
	if (cm_convertData(plain.get(), nullptr, out, sizeof(out)) > 0)
		cm_sendEventToRast(out);
	return 1;
}

namespace {

// True when text is one JSON text and nothing else but blanks. The parser
// stops after the first value: what follows it (a second event among it)
// would otherwise reach the assistant in a text checked only in part.
bool one_json_text(const char *text)
{
	const size_t len = std::strlen(text);
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return false;
	// Example: for `{"a":1} {"b":2}` parsing ends at 7. The blank is skipped, then '{' is met
	// before the end, so the result is false.
	json_object *o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
	bool whole = o && json_tokener_get_error(tok) == json_tokener_success;
	size_t end = json_tokener_get_parse_end(tok);
	json_object_put(o);
	json_tokener_free(tok);
	while (whole && end < len && std::strchr(" \t\r\n", text[end]))
		++end;
	return whole && end == len;
}

int forward_unchanged(const unsigned char *payload, int len, const char *sender, const char *caller)
{
	cm_plainPtr plain = cm_openGroupPacket(payload, len, sender, caller);
	if (!plain)
		return 0;
	if (!parse_packet(plain.get(), sender, caller))
		return 0;
	if (!one_json_text(plain.get())) {
		cm_log(caller, __LINE__, "malformed JSON from %s, dropped\n", sender ? sender : "");
		return 0;
	}
	// The assistant takes texts of at most CM_RAST_TEXT_MAX characters, and a longer one is
	// dropped rather than cut.
	if (std::strlen(plain.get()) > static_cast<size_t>(CM_RAST_TEXT_MAX)) {
		cm_log(caller, __LINE__, "text from %s longer than %d, dropped\n", sender ? sender : "",
		       CM_RAST_TEXT_MAX);
		return 0;
	}
	cm_sendEventToRast(plain.get());
	return 1;
}

} // namespace

int cm_processREQ_STAFILTER(const unsigned char *payload, int len, const char *sender)
{
	return forward_unchanged(payload, len, sender, __func__);
}

int cm_processREQ_EXAPCHECK(const unsigned char *payload, int len, const char *sender)
{
	return forward_unchanged(payload, len, sender, __func__);
}

int cm_selectApCandidate(const char *sta, int staRssi, int forceRoaming, int blockTime,
			 const char *forcedTarget)
{
	const std::string path = report_path(sta ? sta : "");
	if (!sta || !cm_isMacText(sta))
		return 0;
	// A forced target skips the comparison. The band is read, the file removed, and the target
	// sent with AP RSSI -10 and no criteria.
	if (forcedTarget && *forcedTarget) {
		std::string band;
		{
			RoamingLock lock;
			cm_jsonPtr file = load_json(path, true);
			band = cut(cm_memberText(cm_member(file.get(), "BAND"), "BAND"), 7);
			cm_removeOwnFile(path.c_str());
		}
		return cm_sendApCandidate(sta, staRssi, forcedTarget, 0, -10, 0, band.c_str(), "", 0, forceRoaming,
					  blockTime);
	}
	std::string band, candidate, target;
	int criteria = 0;
	// The bar rises to each winner's RSSI, so the strictly highest answer wins and the earliest
	// one wins a tie. Example: station -70, tolerance 10, answers -65, -55, -50: the bar starts at
	// -60, -65 is skipped, -55 becomes the bar, then -50 wins.
	int bar = staRssi + roaming_tolerance();
	bool found = false;
	{
		RoamingLock lock;
		cm_jsonPtr file = load_json(path, true);
		if (!file) {
			CM_LOG("no file or no valid content\n");
		} else {
			json_object_object_foreach(file.get(), name, value) {
				if (std::strcmp(name, "BAND") == 0) {
					band = cut(cm_memberText(value, "BAND"), 7);
					continue;
				}
				int rssi = 0;
				if (!cm_memberInt(value, "RSSI", &rssi) || rssi <= bar)
					continue;
				found = true;
				bar = rssi;
				candidate = cut(name, 31);
				int c = 0;
				if (cm_memberInt(value, "AP_RSSI_CRITERIA", &c))
					criteria = c;
				if (cm_member(value, "AP_TARGET_MAC"))
					target = cut(cm_memberText(value, "AP_TARGET_MAC"), 31);
			}
		}
		// The file is removed whether or not a candidate was found, so answers arriving later find
		// no collection.
		cm_removeOwnFile(path.c_str());
	}
	if (!found) {
		CM_LOG("no candidate for %s\n", sta);
		return 0;
	}
	return cm_sendApCandidate(sta, staRssi, candidate.c_str(), 0, bar, criteria, band.c_str(), target.c_str(),
				  0, forceRoaming, blockTime);
}

int checkBeaconReportOK(const char *sta)
{
	// Returns -1 for a non-MAC station, an unreadable file or a missing STA_REPORTED. Otherwise it
	// returns 1 when STA_REPORTED's text starts with "1", else 0.
	if (!sta || !cm_isMacText(sta))
		return -1;
	cm_namedLock lock(bcn_name(sta));
	cm_jsonPtr file = load_json(report_path(bcn_name(sta)), false);
	if (!file) {
		CM_LOG("report file read err\n");
		return -1;
	}
	if (!cm_member(file.get(), "STA_REPORTED"))
		return -1;
	return cm_memberText(file.get(), "STA_REPORTED").compare(0, 1, "1") == 0 ? 1 : 0;
}

int cm_selectApCandidatebyBeaconReport(const char *sta)
{
	if (!sta || !cm_isMacText(sta))
		return 0;
	std::string band, station, candidate;
	int curRcpi = 0, bestRcpi = 0, targetCh = 0, staRssiFromAp = 0;
	bool found = false;
	{
		cm_namedLock lock(bcn_name(sta));
		const std::string path = report_path(bcn_name(sta));
		cm_jsonPtr file = load_json(path, false);
		json_object *cur = nullptr;
		const std::string ap = cm_memberText(file.get(), "AP");
		if (!file) {
			CM_LOG("report file read err\n");
		} else if (json_object_object_length(file.get()) <= 3) {
			CM_LOG("Meaningless to compare the result of beacon report\n");
		} else if (!cm_member(file.get(), "AP")) {
			CM_LOG("No current AP record in the file\n");
		} else if (!cm_memberInt(file.get(), "RSSI", &staRssiFromAp)) {
			CM_LOG("No current AP rssi record in the file\n");
		} else if ((cur = cm_member(file.get(), ap.c_str())) && cm_memberInt(cur, "RCPI", &curRcpi) &&
			   cm_member(cur, "AP_TARGET_CH")) {
			band = cut(cm_memberText(file.get(), "BAND"), 7);
			// The file's STA when present, else the station asked about.
			station = cut(cm_member(file.get(), "STA") ? cm_memberText(file.get(), "STA") : sta, 17);
			int bar = curRcpi + roaming_tolerance();
			json_object_object_foreach(file.get(), name, value) {
				if (!std::strcmp(name, "BAND") || !std::strcmp(name, "AP") || !std::strcmp(name, "RSSI"))
					continue;
				int rcpi = 0, ch = 0;
				// The current AP's entry is never chosen because its RCPI cannot beat its own bar.
				// The STA member has no RCPI and is skipped too.
				if (!cm_memberInt(value, "RCPI", &rcpi) || !cm_memberInt(value, "AP_TARGET_CH", &ch) ||
				    rcpi <= bar)
					continue;
				found = true;
				bar = rcpi;
				bestRcpi = rcpi;
				candidate = cut(name, 31);
				// Only the channel's low byte is sent, so 300 becomes 44.
				targetCh = ch & 0xFF;
			}
		}
		// The outside file is removed on every path once the named lock is held.
		cm_removeOutsideFile(path.c_str());
	}
	if (!found) {
		CM_LOG("no candidate for %s\n", sta);
		return 0;
	}
	// The candidate is also sent as the target MAC. The current RCPI stands in as the station's
	// signal, and the RSSI from the file is sent as STA_RSSI_FROM_AP.
	return cm_sendApCandidate(station.c_str(), curRcpi, candidate.c_str(), targetCh, bestRcpi, 0, band.c_str(),
				  candidate.c_str(), staRssiFromAp, 0, 0);
}

std::string cm_apCandidateText(const char *sta, int staRssi, const char *candidate, int targetChannel,
			       int apRssi, int criteria, const char *band, const char *targetMac,
			       int staRssiFromAp, int forceRoaming, int blockTime)
{
	cm_jsonPtr root(json_object_new_object());
	json_object *r = json_object_new_object();
	if (!root || !r) {
		json_object_put(r);
		CM_LOG("cfgRoot or resultObj is NULL\n");
		return std::string();
	}
	json_object_object_add(root.get(), "CFG", r);
	// The candidate event is {"CFG":{...}} with EID "3". AP_TARGET_MAC and BAND are added only
	// when non-empty, and AP_RSSI_CRITERIA only when not 0.
	json_object_object_add(r, "EID", json_object_new_string("3"));
	json_object_object_add(r, "STA", json_object_new_string(sta ? sta : ""));
	json_object_object_add(r, "STA_RSSI", json_object_new_int(staRssi));
	json_object_object_add(r, "CANDIDATE", json_object_new_string(candidate ? candidate : ""));
	json_object_object_add(r, "AP_RSSI", json_object_new_int(apRssi));
	json_object_object_add(r, "AP_TARGET_CH", json_object_new_int(targetChannel));
	if (targetMac && *targetMac)
		json_object_object_add(r, "AP_TARGET_MAC", json_object_new_string(targetMac));
	json_object_object_add(r, "STA_RSSI_FROM_AP", json_object_new_int(staRssiFromAp));
	json_object_object_add(r, "FORCE_ROAMING", json_object_new_int(forceRoaming));
	json_object_object_add(r, "FORCE_ROAMING_BLOCKTIME", json_object_new_int(blockTime));
	if (criteria != 0)
		json_object_object_add(r, "AP_RSSI_CRITERIA", json_object_new_int(criteria));
	if (band && *band)
		json_object_object_add(r, "BAND", json_object_new_string(band));
	const char *t = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	// A text the assistant could not take yields empty, and cm_sendApCandidate then returns 0
	// without sending.
	if (!t || std::strlen(t) > static_cast<size_t>(CM_RAST_TEXT_MAX))
		return std::string();
	return t;
}

int cm_sendApCandidate(const char *sta, int staRssi, const char *candidate, int targetChannel, int apRssi,
		       int criteria, const char *band, const char *targetMac, int staRssiFromAp,
		       int forceRoaming, int blockTime)
{
	const std::string text = cm_apCandidateText(sta, staRssi, candidate, targetChannel, apRssi, criteria, band,
						    targetMac, staRssiFromAp, forceRoaming, blockTime);
	if (text.empty())
		return 0;
	CM_LOG("candidate for %s: %s\n", sta ? sta : "", candidate ? candidate : "");
	return send_to_rast(text);
}
