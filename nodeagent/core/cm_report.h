// The node's reports and requests to the master: the one exchange they
// share (gate, session key, whole text, dispatch of the replies), the
// status report with its channel sync, the list and event reports, the
// changed settings kept until the master has them, and the builders that
// other parts of the agent hand the list reports.
#ifndef NODEAGENT_CM_REPORT_H
#define NODEAGENT_CM_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <json-c/json.h>

#include "cm_dispatch.h"

// The longest JSON text of one message (its NUL makes 32736 bytes).
constexpr int CM_REPORT_TEXT_MAX = 32735;

// One exchange with the master on a new connection: the state gate, the
// session key (no key yet: nothing sent, state unchanged; both slots run
// out: the rekey state), the text encrypted whole under the current key
// (empty text: the bare header), then the master's replies through the
// dispatcher. approvedExempt: a -1 from the dispatcher in the approved
// state counts no failed exchange. 1 when the dispatcher ended the
// exchange as done, 0 otherwise (nothing sent, no answer, RES_NAK from
// the master). log: the texts of this kind of exchange. *sent, when
// given, tells whether the message went out whole.
int cm_reportExchange(int type, const std::string &text, bool approvedExempt, const cm_exchangeLog &log,
		      bool *sent = nullptr);

// The log texts of the exchanges the node runs itself: the configuration
// check and the status report; a list report (label its request type,
// wevent for the wireless-event report); the topology request.
cm_exchangeLog cm_checkLog(const char *caller);
cm_exchangeLog cm_listLog(const char *caller, const char *label, bool wevent);
cm_exchangeLog cm_topologyLog(const char *caller);

// The same for a JSON object: its text is sent whole, or nothing is sent
// when it is longer than CM_REPORT_TEXT_MAX (logged). For reports that need
// no answer beyond the master's closing reply (REQ_CONNDIAG, REQ_FWSTAT,
// ...). 1 when the master answered.
int cm_sendReport(int type, json_object *obj);

// The JSON text of obj when it is at most CM_REPORT_TEXT_MAX characters;
// false (logged under caller) when it is longer or obj is NULL.
bool cm_reportText(json_object *obj, std::string *out, const char *caller);

// Opens the payload of a reply from the master (header words in network
// order): a current session key, the CRC, decryption with the two session
// slots. The plaintext (release with cm_freePlain), or nullptr after the
// matching message.
char *cm_openSessionPayload(uint32_t lenNet, uint32_t crcNet, const unsigned char *payload);
void cm_freePlain(char *plain);

// Payload builders and list handlers of the lists part of the agent
// (client, station, wireless-event, wired-client and neighbour lists, the
// RE and AP lists), called through this table; cm_defaultBuilders() holds
// the agent's own. A payload builder fills buf (size bytes) with one whole
// JSON text and returns its length, 0 when there is nothing to send; an
// unset entry leaves its report or member out.
struct cm_reportBuilders {
	int (*clientList)(char *buf, int size); // REQ_CLIENTLIST payload
	int (*staList)(char *buf, int size);    // REQ_STALIST payload
	// The pending wireless events (weventLock held): the object, nullptr
	// when there are none; and the pile written back once part of it went.
	json_object *(*weventPile)();
	bool (*saveWeventPile)(json_object *pile);
	// Told of the events that went out whole (whether or not the master
	// answered) and of those the master has taken (weventLock held), in
	// order.
	void (*weventSent)(json_object *sent);
	void (*weventTaken)(json_object *taken);
	// Fills array with the wired MACs; 1 when the wired client list changed.
	int (*needUpdateWiredClientList)(json_object *array);
	// The neighbour text into buf: 1 changed, 0 unchanged, -1 error.
	int (*getNbrData)(char *buf, int len);
	void (*updateNbrList)(const char *text);      // RSP_RPT "nbr_list"/"nbr_version"
	void (*handleReListUpdate)(const char *text); // RSP_RELIST
	void (*handleAPListUpdate)(const char *text); // RSP_APLIST
	// Told (weventLock held) of the events a report is about to send (on)
	// and, once its exchanges ended, of the same events again (off): while
	// they are on their way the master may get their joins.
	void (*weventInFlight)(json_object *events, bool on);
};
cm_reportBuilders cm_defaultBuilders();
extern cm_reportBuilders cm_builders;

// The status report (REQ_RPT) and its payload.
int cm_reportConnStatus();
json_object *cm_prepareReportMsg();
int cm_processRSP_RPT(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
		      cm_keyNegoState *nego, const unsigned char *payload);
int cm_processRSP_CHANSYNC(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			   cm_keyNegoState *nego, const unsigned char *payload);

// /tmp/changed_cfg.json: settings changed on the node that the master has
// not acknowledged yet, in the order in which they were last changed. A
// local change is merged into it (under changedConfigLock) before it is
// sent, so that a change on its way when the agent stops is sent again
// after the restart, never an older value of it. A status report carries
// them (those that do not fit beside it follow in REQ_CHANGED_CONFIG
// messages), and a member leaves once the master has taken it or a newer
// value of it. One
// sender at a time takes settings to the master, so that the master's last
// value of each is the node's newest. The file holds at most
// CM_CHANGED_CFG_MAX bytes: past that the least recently changed settings
// are dropped, with a log line that says how many.
#define CM_CHANGED_CFG_FILE "/tmp/changed_cfg.json"
constexpr size_t CM_CHANGED_CFG_MAX = 1024 * 1024;
void cm_mergeChangedConfig(json_object *config); // a change: each setting to the end
json_object *cm_readChangedConfig();             // nullptr when none
void cm_ackChangedConfig(json_object *sent);     // removes the members of sent's values

// The list and event reports.
int cm_reportClientList();
int cm_reportStaList();
int cm_reportWirelessEvent();
void cm_configChanged(const char *text);
void cm_processRadarDetection();
#define CM_WCLIENTLIST_FILE "/tmp/wclientlist.json"
#define CM_CHANSPEC_FILE "/tmp/chanspec_private.json"

// Writes /tmp/chanspec_private.json whole under chanspecLock.
bool cm_writeChanspecFile(json_object *chanspec);

// Brings the report timers forward to the next scheduler round (a node
// that has just entered PERCHECK checks and reports at once).
void cm_kickPeriodic();

#endif
