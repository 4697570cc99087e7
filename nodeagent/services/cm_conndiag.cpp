/*
 * Relays connection-diagnostics checks across the mesh. The static Registrar registers the
 * "CHKSTA" IPC handler and the datagram relay when the program starts. Daemon texts are routed by
 * CHKSTA.EID: event 1 is broadcast to the group as REQ_CHKSTA, and event 2 goes to the master over
 * TCP. A port-status result is the exception: it sends the resend file instead. Group packets from
 * other nodes are decrypted, checked as JSON, converted together with the sender and written to
 * the local daemon's socket.
 */
#include "cm_conndiag.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "cm_daemon_sock.h"
#include "cm_dispatch.h"
#include "cm_files.h"
#include "cm_ipc.h"
#include "cm_keys.h"
#include "cm_log.h"
#include "cm_relay.h"
#include "cm_udp.h"
#include "cm_utils.h"
#include "shared.h"

namespace {

// Serializes resend-file reports between this process's threads, together with the named lock
// taken after it.
pthread_mutex_t portStatusResendLock = PTHREAD_MUTEX_INITIALIZER;

using conndiag_event_fn = int (*)(const char *);

// Scanned by cm_findEidHandler up to the row with id -1.
const eid_handler_entry<conndiag_event_fn> conndiag_event_table[] = {
	{1, cm_processChkOne},
	{2, cm_processChkOneRsp},
	{-1, nullptr},
};

const eid_handler_entry<cm_relayPacketFn> conndiag_packet_table[] = {
	{REQ_CHKSTA, cm_processREQ_CHKSTA},
	{-1, nullptr},
};

struct Registrar {
	Registrar()
	{
		cm_registerIpcHandler("CHKSTA", cm_connDiagPacketProcess);
		cm_setConnDiagRelay(cm_processConnDiagPkt);
	}
} g_registrar;

struct MutexHold {
	explicit MutexHold(pthread_mutex_t *m) : m(m) { pthread_mutex_lock(m); }
	~MutexHold() { pthread_mutex_unlock(m); }
	MutexHold(const MutexHold &) = delete;
	MutexHold &operator=(const MutexHold &) = delete;
	pthread_mutex_t *m;
};

// root keeps the parsed tree alive for the returned pointer. nullptr when text is null, does not
// parse or has no CHKSTA object.
json_object *chksta_of(const char *text, cm_jsonPtr *root)
{
	root->reset(text ? json_tokener_parse(text) : nullptr);
	json_object *c = cm_member(root->get(), "CHKSTA");
	return c && json_object_is_type(c, json_type_object) ? c : nullptr;
}

} // namespace

int cm_connDiagPacketProcess(const char *text)
{
	// Checked before parsing: with an expired group key nothing is relayed and 0 is returned.
	if (cm_checkGroupKeyExpire() == 1) {
		CM_LOG("group key expired\n");
		return 0;
	}
	cm_jsonPtr root;
	json_object *chk = chksta_of(text, &root);
	CM_LOG("received data (%s)\n", text ? text : "");
	// Texts without a CHKSTA.EID, and texts that do not parse, are accepted with 1 but not acted
	// on.
	if (!cm_member(chk, "EID"))
		return 1;
	int eid = 0;
	cm_memberInt(chk, "EID", &eid);
	conndiag_event_fn fn = cm_findEidHandler(conndiag_event_table, eid);
	if (!fn) {
		CM_LOG("no corresponding function pointer(%d)\n", eid);
		return 1;
	}
	CM_LOG("process event (%d)\n", eid);
	// The handler gets the raw text and parses it again itself.
	if (fn(text) == 0) {
		CM_LOG("fail to process corresponding event\n");
		return 0;
	}
	return 1;
}

int cm_processChkOne(const char *text)
{
	// Broadcast unchanged to the group's broadcast address.
	return cm_sendGroupPacket(REQ_CHKSTA, text, cm_broadcastText().c_str(), __func__);
}

int cm_processChkOneRsp(const char *text)
{
	cm_jsonPtr root;
	json_object *chk = chksta_of(text, &root);
	int mode = 0;
	json_object *data = cm_member(chk, "DATA");
	// Port status applies only when MODE is 61440 and DATA begins with "<PORTSTATUS". The
	// message's own DATA is then not forwarded; the resend file is sent in its place.
	if (data && cm_memberInt(chk, "MODE", &mode) && mode == CM_CONNDIAG_PORTSTATUS_MODE &&
	    cm_memberText(chk, "DATA").compare(0, 11, "<PORTSTATUS") == 0)
		return cm_reportPortstatusData();
	if (cm_sendTcpPacket(REQ_CONNDIAG, text) == 0) {
		CM_LOG("Fail to send TCP packet!\n");
		return 0;
	}
	return 1;
}

int cm_reportPortstatusData()
{
	// Checked before any lock is taken, so a missing file returns 0 at once.
	if (!file_exists(CM_PORTSTATUS_RESEND_FILE))
		return 0;
	MutexHold hold(&portStatusResendLock);
	cm_namedLock lock("cd_portstatus_resend");
	std::string text;
	cm_jsonPtr doc;
	// A failed read leaves doc empty and is reported the same way as content that does not parse.
	if (cm_readOutsideFile(CM_PORTSTATUS_RESEND_FILE, 1024 * 1024, &text))
		doc.reset(json_tokener_parse(text.c_str()));
	if (!doc) {
		CM_LOG("Failed to load %s\n", CM_PORTSTATUS_RESEND_FILE);
		return 0;
	}
	const char *t = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	if (!t || std::strlen(t) > static_cast<size_t>(CM_PORTSTATUS_TEXT_MAX)) {
		// A cut text would not be JSON: the file waits, whole, for a
		// later try.
		CM_LOG("%s too long to send\n", CM_PORTSTATUS_RESEND_FILE);
		return 0;
	}
	CM_LOG("msg(%s)\n", t);
	const int r = cm_sendTcpPacket(REQ_CONNDIAG, t);
	CM_LOG("cm_sendTcpPacket=%d\n", r);
	// The file is removed only after a successful send, so a failed send leaves it for a later
	// port-status result.
	if (r == 1)
		cm_removeOutsideFile(CM_PORTSTATUS_RESEND_FILE);
	return r;
}

int cm_processConnDiagPkt(uint32_t type, uint32_t len, uint32_t, const unsigned char *payload,
			  const char *sender)
{
	// The crc word is not passed on.
	return cm_runRelayPacket(conndiag_packet_table, type, len, payload, sender, true, __func__);
}

int cm_processREQ_CHKSTA(const unsigned char *payload, int len, const char *sender)
{
	cm_plainPtr plain = cm_openGroupPacket(payload, len, sender, __func__);
	if (!plain)
		return 0;
	cm_jsonPtr root(json_tokener_parse(plain.get()));
	if (!root || !json_object_is_type(root.get(), json_type_object)) {
		CM_LOG("malformed JSON from %s, dropped\n", sender ? sender : "");
		return 0;
	}
	CM_LOG("decryptedMsg(%s)\n", plain.get());
	// Zero-filled and one byte longer than the limit, so a text of CM_CONNDIAG_TEXT_MAX characters
	// still ends in a NUL.
	std::unique_ptr<char[]> out(new char[CM_CONNDIAG_TEXT_MAX + 1]());
	if (cm_convertConnDiagData(plain.get(), sender, out.get(), CM_CONNDIAG_TEXT_MAX + 1) > 0)
		cm_sendEventToConnDiag(out.get());
	// Returns 1 once the JSON is valid, whether or not the conversion or the daemon send worked.
	return 1;
}

void cm_addConnDiagPktToList(udp_packet *packet)
{
	// Only logs and frees; the packet is not kept anywhere.
	CM_LOG("connDiagUdpList is NULL\n");
	CM_LOG("free udp packet data\n");
	std::free(packet);
}

int cm_convertConnDiagData(const char *text, const char *sender, char *out, int size)
{
	const int n = cm_convertText(text, "CHKSTA", sender, out, size, __func__);
	if (n > 0)
		CM_LOG("convertedData(%s)\n", out);
	return n;
}

int cm_sendEventToConnDiag(const char *text)
{
	if (!cm_sendToDaemonSocket(CM_CONNDIAG_IPC_SOCKET_PATH, text, __func__))
		return 0;
	CM_LOG("send event to conn_diag (%s)\n", text);
	return 1;
}
