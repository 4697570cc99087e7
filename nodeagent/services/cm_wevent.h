// The wireless event daemon's messages ("wevent" on the IPC socket): station
// events gathered in /tmp/wclientlist.json until the wireless-event report
// takes them, new nodes' probe requests turned into onboarding reports, and
// the payloads of the station-list and wireless-event reports.
#ifndef NODEAGENT_CM_WEVENT_H
#define NODEAGENT_CM_WEVENT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <json-c/json.h>

#define CM_WCLIENT_LIST_FILE "/tmp/wclientlist.json"

// Event ids of "wevent".
enum {
	CM_WEVENT_STA_JOIN = 1,  // station events: passed on as "event"
	CM_WEVENT_STA_LEAVE = 2,
	CM_WEVENT_PROBE_REQ = 3, // vendor element of a new node's probe request
	CM_WEVENT_RADAR = 4,
};

// {"wevent":{"eid":n,...}} routed by its id. Wrong types are logged and
// dropped.
int cm_weventPacketProcess(const char *msg);
// Events 1 and 2: "mac_addr" and "if_name" (texts) merged into
// /tmp/wclientlist.json under weventLock. Returns 1 when the file was
// written, 0 when the event was dropped or the file could not be written.
int cm_processWeventClient(const char *msg);
// A run of "wevent" messages in their order (the IPC event thread's batch):
// the station events among them are recorded as cm_processWeventClient
// does, but with one read and one write of the file for all of them; any
// other event is handled in its place by cm_weventPacketProcess.
void cm_weventPacketBatch(const std::vector<std::string> &msgs);
// Event 3 ("vsie", hexadecimal text): the REQ_ONBOARDING report, sent while
// onboarding is available. Returns 1 when it was sent.
int cm_processProbeReq(const char *msg);

// The value of the first TLV of that type ({type, length, value}) in a new
// buffer with a NUL after it (the caller frees it; valueLen gets its
// length), NULL when there is none. A TLV whose header or value runs past
// dataLen ends the walk: nothing past the data is read.
unsigned char *cm_extractTlvData(const unsigned char *data, int dataLen, int type, int *valueLen);

// The probe-request report for the vendor element's bytes, "" when it
// cannot be built whole within CM_PROBE_REPORT_MAX characters. Identifier
// and MAC TLVs shorter than their 20 and 6 bytes count as missing, a
// miscellaneous-information TLV longer than 63 bytes is left out.
std::string cm_buildProbeReqReport(const unsigned char *data, int dataLen, const char *lanMac);
constexpr size_t CM_PROBE_REPORT_MAX = 511;

// The text of an onboarding report, {"status":status,"<lanMac>":{...}}
// (lanMac null as ""), whose inner object fill is given to fill in; "" when
// the objects cannot be made. The length limits are the caller's.
std::string cm_buildOnboardingReport(int status, const char *lanMac, const std::function<void(json_object *node)> &fill);

// 1 while the node may onboard new nodes (cfg_obstatus is 2).
int cm_obAvailable();

// Payload builders of the station-list and wireless-event reports: fill
// buf and return the text's length; 0 when there is nothing to send or it
// does not fit whole (the buffer's content is then not to be used).
int cm_prepareStaListMsg(char *buf, int size);
// Reads /tmp/wclientlist.json; the caller holds weventLock.
int cm_prepareWeventMsg(char *buf, int size);

// The pending station events of /tmp/wclientlist.json (the caller holds
// weventLock): the object, nullptr when there is none.
json_object *cm_readWeventPile();
// Writes the pile back (the caller holds weventLock). The file holds at
// most CM_WCLIENT_LIST_MAX bytes: past that the oldest events (by "ts")
// are dropped, with one log line that says how many.
bool cm_saveWeventPile(json_object *pile);
constexpr size_t CM_WCLIENT_LIST_MAX = 1024 * 1024;
// What the master holds of each station decides whether a join and a later
// leave may cancel each other in the pile: only when the master is known to
// hold no join of the station. These are told, with weventLock held, of a
// pile or a piece of it that went out whole (sent: its joins may be held by
// the master from then on, whether its answer comes or not) and that the
// master took (taken: its leaves are known). A station the agent knows
// nothing of (first seen, or reported before a restart) may be held: its
// leave is always kept. At most CM_MASTER_LEFT_MAX stations are remembered
// as left; the leaves of the others are kept.
void cm_weventSent(json_object *sent);
void cm_weventTaken(json_object *taken);
// The joins among events are on their way to the master (on) or no longer
// (off; the report ended): meanwhile a leave of the station is kept.
void cm_weventInFlight(json_object *events, bool on);
constexpr size_t CM_MASTER_LEFT_MAX = 16384;
// Tests: forgets what the master holds.
void cm_weventForgetMasterForTest();

#endif
