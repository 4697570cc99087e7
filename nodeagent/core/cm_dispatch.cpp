/*
 * Routes each framed TLV message the node receives, and runs the node's request and reply
 * exchanges with the master. A received frame is checked for length and judged by cm_judgeMessage.
 * It then goes to the handler found first in the fixed tcp_packet_table and then among the
 * registered ones. The result tells the reader whether the exchange is done (1), should go on
 * reading (0) or must be aborted (-1). cm_exchangeWithMasterBuilt connects to the master's port
 * with sock_connect, writes one built message and feeds each reply to cm_packetProcess until one
 * ends the exchange. Failed connects and aborted replies count toward disconnectCount, which puts
 * curState in DISCONNECTED from the third on; a finished exchange clears it.
 */
#include "cm_dispatch.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cm_discovery.h"
#include "cm_frame.h"
#include "cm_keys.h"
#include "cm_link.h"
#include "cm_log.h"
#include "cm_rules.h"
#include "cm_utils.h"

// Failures since the last completed exchange: cm_judgeDisconnection raises it and
// cm_resetDisconnection clears it.
std::atomic<int> disconnectCount{0};

// Used for log lines only; cm_getTcpPacketTypeName scans it in order up to the -1 row, so the
// first row with a type gives that type's name.
const tcp_packet_type_entry tcp_packet_type_table[] = {
	{REQ_KU, "REQ_KU"}, {RES_KU, "RES_KU"}, {REQ_NC, "REQ_NC"}, {RES_NC, "RES_NC"},
	{REP_OK, "REP_OK"}, {REP_OK, "REP_OK"}, {ACK_OK, "ACK_OK"}, {RES_NAK, "RES_NAK"},
	{REQ_CHK, "REQ_CHK"}, {RSP_CHK, "RSP_CHK"}, {ACK_CHK, "ACK_CHK"}, {REQ_REK, "REQ_REK"},
	{REP_REK, "REP_REK"}, {REQ_NTF, "REQ_NTF"}, {RSP_NTF, "RSP_NTF"}, {REQ_JOIN, "REQ_JOIN"},
	{RSP_JOIN, "RSP_JOIN"}, {ACK_JOIN, "ACK_JOIN"}, {REQ_RPT, "REQ_RPT"}, {RSP_RPT, "RSP_RPT"},
	{REQ_GKEY, "REQ_GKEY"}, {RSP_GKEY, "RSP_GKEY"}, {ACK_GKEY, "ACK_GKEY"},
	{REQ_GREKEY, "REQ_GREKEY"}, {RSP_GREKEY, "RSP_GREKEY"}, {REQ_WEVENT, "REQ_WEVENT"},
	{RSP_WEVENT, "RSP_WEVENT"}, {REQ_STALIST, "REQ_STALIST"}, {RSP_STALIST, "RSP_STALIST"},
	{REQ_FWSTAT, "REQ_FWSTAT"}, {RSP_FWSTAT, "RSP_FWSTAT"}, {REQ_CHANSYNC, "REQ_CHANSYNC"},
	{RSP_CHANSYNC, "RSP_CHANSYNC"}, {ACK_CHANSYNC, "ACK_CHANSYNC"}, {REQ_COST, "REQ_COST"},
	{RSP_COST, "RSP_COST"}, {REQ_CLIENTLIST, "REQ_CLIENTLIST"},
	{RSP_CLIENTLIST, "RSP_CLIENTLIST"}, {REQ_ONBOARDING, "REQ_ONBOARDING"},
	{RSP_ONBOARDING, "RSP_ONBOARDING"}, {REQ_GROUPID, "REQ_GROUPID"},
	{RSP_GROUPID, "RSP_GROUPID"}, {ACK_GROUPID, "ACK_GROUPID"}, {REQ_SREKEY, "REQ_SREKEY"},
	{RSP_SREKEY, "RSP_SREKEY"}, {REP_MSG, "REP_MSG"}, {ACK_MSG, "ACK_MSG"},
	{REQ_TOPOLOGY, "REQ_TOPOLOGY"}, {RSP_TOPOLOGY, "RSP_TOPOLOGY"},
	{REQ_RADARDET, "REQ_RADARDET"}, {RSP_RADARDET, "RSP_RADARDET"}, {REQ_RELIST, "REQ_RELIST"},
	{RSP_RELIST, "RSP_RELIST"}, {REQ_APLIST, "REQ_APLIST"}, {RSP_APLIST, "RSP_APLIST"},
	{REQ_DBLIST, "REQ_DBLIST"}, {RSP_DBLIST, "RSP_DBLIST"},
	{REQ_CHANGED_CONFIG, "REQ_CHANGED_CONFIG"}, {RSP_CHANGED_CONFIG, "RSP_CHANGED_CONFIG"},
	{REQ_BACKHUALSTATUS, "REQ_BACKHUALSTATUS"}, {RSP_BACKHUALSTATUS, "RSP_BACKHUALSTATUS"},
	{REQ_LEVEL, "REQ_LEVEL"}, {RSP_LEVEL, "RSP_LEVEL"}, {REQ_CONNDIAG, "REQ_CONNDIAG"},
	{REQ_REPORTSTATUS, "REQ_REPORTSTATUS"}, {RSP_REPORTSTATUS, "RSP_REPORTSTATUS"},
	{RSP_CONNDIAG, "RSP_CONNDIAG"}, {REQ_KU_NEWOB, "REQ_KU_NEWOB"},
	{RES_KU_NEWOB, "RES_KU_NEWOB"}, {REQ_NC_NEWOB, "REQ_NC_NEWOB"},
	{RES_NC_NEWOB, "RES_NC_NEWOB"}, {REP_OK_NEWOB, "REP_OK_NEWOB"},
	{ACK_OK_NEWOB, "ACK_OK_NEWOB"}, {REQ_INFO, "REQ_INFO"}, {ACK_INFO, "ACK_INFO"},
	{REQ_ADD, "REQ_ADD"}, {RSP_ADD, "RSP_ADD"}, {ACK_ADD, "ACK_ADD"},
	{REQ_MESHKEY, "REQ_MESHKEY"}, {RSP_MESHKEY, "RSP_MESHKEY"}, {ACK_MESHKEY, "ACK_MESHKEY"},
	{-1, nullptr},
};

// Rows for the handlers of the key slots; the handlers of the join and
// onboarding exchanges, the notifications and the reports register
// themselves with cm_registerTcpHandler when the agent starts.
const tcp_packet_handler_entry tcp_packet_table[] = {
	{RSP_GKEY, cm_processRSP_GKEY},
	{RSP_SREKEY, cm_processRSP_SREKEY},
	{RSP_GREKEY, cm_processRSP_GREKEY},
	{-1, nullptr},
};

namespace {

constexpr int kMaxType = 128;
// Handlers registered at start, indexed by type: only types 1 to 127 can be stored. Each slot is
// atomic so a receiving thread reads a whole pointer even while registration writes.
std::atomic<cm_tcpHandler> g_registered[kMaxType];

// Types whose processing ends the exchange with 1; any other type that reaches the end of
// cm_packetProcessEx returns 0, so the reader keeps waiting for more replies.
bool ends_exchange(uint32_t type)
{
	switch (type) {
	case 16: case 19: case 21: case 24: case 26: case 28: case 30: case 32: case 35: case 37:
	case 39: case 41: case 44: case 46: case 48: case 50: case 52: case 54: case 56: case 73:
	case 75: case 76: case 78:
	case RSP_CONNDIAG: // the master took the diagnostics report
		return true;
	default:
		return false;
	}
}

// A failed frame of the join exchange aborts the connection (-1) instead of being answered with
// RES_NAK.
bool join_type(uint32_t type)
{
	return type == RES_KU || type == RES_NC || type == ACK_OK || type == RSP_JOIN;
}

// A bare header: type RES_NAK, length 0, crc 0; a failed write is only logged.
void answer_nak(int fd)
{
	unsigned char nak[TLV_HEADER_LEN];
	tlv_write(nak, RES_NAK, 0, 0);
	if (!cm_writeAll(fd, nak, sizeof(nak)))
		CM_LOG("Failed to socket write !!!\n");
}


} // namespace

const char *cm_getTcpPacketTypeName(int type)
{
	// A row with no name also ends the search, as the -1 row does.
	for (const tcp_packet_type_entry *e = tcp_packet_type_table; e->type != -1; ++e) {
		if (!e->name)
			return nullptr;
		if (e->type == type)
			return e->name;
	}
	return nullptr;
}

// The fixed table is searched first, so for RSP_GKEY, RSP_SREKEY and RSP_GREKEY a registered
// handler is never reached.
cm_tcpHandler cm_findTcpHandler(int type)
{
	for (const tcp_packet_handler_entry *e = tcp_packet_table; e->type != -1; ++e)
		if (e->type == type)
			return e->handler;
	if (type > 0 && type < kMaxType)
		return g_registered[type].load();
	return nullptr;
}

void cm_registerTcpHandler(int type, cm_tcpHandler handler)
{
	if (type > 0 && type < kMaxType)
		g_registered[type] = handler;
}

// For callers that need only the result, not whether the frame was refused.
int cm_packetProcess(int fd, const unsigned char *data, int dataLen, cm_agentContext *ctx,
		     cm_keyNegoState *nego)
{
	bool failed = false;
	return cm_packetProcessEx(fd, data, dataLen, ctx, nego, &failed);
}

// Returns 1 when the exchange is done, 0 to read on and -1 to abort; *failed marks a frame that
// was refused or whose handler failed. Null data gives 1, an empty read 0.
int cm_packetProcessEx(int fd, const unsigned char *data, int dataLen, cm_agentContext *ctx,
		       cm_keyNegoState *nego, bool *failed)
{
	*failed = false;
	if (!data) {
		CM_LOG("%s: data is null !!!\n", __func__);
		return 1;
	}
	if (dataLen <= 0)
		return 0;
	if (dataLen < TLV_HEADER_LEN) {
		CM_LOG("Error on receive size !!!\n");
		return 0;
	}
	const tlv_fields h = tlv_read(data);
	// The frame must be exactly the header plus the length the header announces, compared in 64
	// bits so a huge h.len cannot wrap; a frame of header plus 10 bytes announcing 12 is answered
	// with RES_NAK.
	if (static_cast<uint64_t>(dataLen) - TLV_HEADER_LEN != h.len) {
		CM_LOG("Checking length error !!!\n");
		answer_nak(fd);
		*failed = true;
		return 1;
	}
	// The rules first: a frame from anyone but the master, one that answers
	// nothing the node waits on, one out of its states and one whose text
	// is not of its type's shape change nothing (cm_rules.h).
	switch (cm_judgeMessage(fd, h.type, data + TLV_HEADER_LEN, h.len, h.crc)) {
	case cm_verdict::Take:
		break;
	case cm_verdict::Stranger: {
		// Nothing is answered; a connection the node opened is aborted,
		// one a stranger opened ends.
		*failed = true;
		const cm_link *l = cm_linkOf(fd);
		return l && l->kind() == cm_linkKind::Opened ? -1 : 1;
	}
	case cm_verdict::Unasked:
		*failed = true;
		// Dropped without an answer, and the reader goes on waiting.
		return 0;
	case cm_verdict::BadShape:
		// From the master, answering what it should, but not readable as
		// its type: refused as a failed message.
		*failed = true;
		if (join_type(h.type))
			return -1;
		answer_nak(fd);
		return 1;
	}
	const char *name = cm_getTcpPacketTypeName(static_cast<int>(h.type));
	CM_LOG("tlv.type(%s)\n", name ? name : "unknown");
	// A type of 128 or more never gets a handler, even after passing the rules.
	cm_tcpHandler handler = h.type < static_cast<uint32_t>(kMaxType)
					? cm_findTcpHandler(static_cast<int>(h.type))
					: nullptr;
	if (!handler) {
		// A type with no handler is still reported as handled, and processing goes on to the
		// RES_NAK and end-of-exchange checks below.
		cm_judgeHandled(fd, true);
		CM_LOG("no corresponding function pointer(%d)\n", static_cast<int>(h.type));
	} else {
		// The handler gets the header words as they came, in network order.
		const int r = handler(fd, ctx, htonl(h.type), htonl(h.len), htonl(h.crc), nego,
				      data + TLV_HEADER_LEN);
		cm_judgeHandled(fd, r != 0);
		// The handler failed: join frames abort, any other type is answered with RES_NAK and ends
		// the exchange.
		if (r == 0) {
			if (join_type(h.type))
				return -1;
			CM_LOG("process packet(%d) failed\n", static_cast<int>(h.type));
			answer_nak(fd);
			*failed = true;
			return 1;
		}
		// After a successful handler, RSP_CHK and REQ_NTF end the exchange at once, skipping the
		// checks below.
		if (h.type == RSP_CHK || h.type == REQ_NTF)
			return 1;
	}
	// A RES_NAK from the master aborts the connection, whether or not a handler ran for it.
	if (h.type == RES_NAK) {
		CM_LOG("reply un-ack ...\n");
		CM_LOG("Abort, disconnect ...\n");
		return -1;
	}
	if (h.type == RSP_JOIN)
		CM_LOG("join success\n");
	if (ends_exchange(h.type)) {
		CM_LOG("Got %s...\n", name ? name : "unknown");
		return 1;
	}
	return 0;
}

namespace {
// Counts every connect attempt, for tests to read.
std::atomic<int> g_connectAttempts{0};
}

int cm_connectAttemptsForTest()
{
	return g_connectAttempts.load();
}

// Makes fd non-blocking and tries to connect up to three times; the original flags are put back
// only on success. Returns 1 when connected, -1 otherwise.
int sock_connect(int fd, const struct sockaddr_in *addr)
{
	const int flags = fcntl(fd, F_GETFL, 0);
	if (flags < 0) {
		CM_LOG("F_GETFL error!\n");
		return -1;
	}
	if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		CM_LOG("F_SETFL error!\n");
		return -1;
	}
	// One 3 s budget shared by the three attempts.
	struct timeval left = {3, 0};
	// Example: if the first select waits 2.5 s, the later attempts share the 0.5 s that is left;
	// once left is zero, select returns at once.
	for (int attempt = 1; attempt <= 3; ++attempt) {
		CM_LOG("sock_connect() : %d ...\n", attempt);
		++g_connectAttempts;
		bool ready = false;
		if (connect(fd, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr)) == 0) {
			ready = true;
		} else if (errno == EINPROGRESS) {
			fd_set w;
			FD_ZERO(&w);
			// A descriptor at or above FD_SETSIZE cannot go into an fd_set, so that attempt counts
			// as failed.
			if (fd < FD_SETSIZE) {
				FD_SET(fd, &w);
				// Linux select() leaves the time not waited in left.
				const int r = select(fd + 1, nullptr, &w, nullptr, &left);
				if (r > 0)
					ready = true;
				else
					CM_LOG("Failed to connect() !!!\n");
			} else {
				CM_LOG("Failed to connect() !!!\n");
			}
		} else {
			CM_LOG("Failed to connect() !!!\n");
		}
		if (ready) {
			// A writable socket is not yet a connected one: SO_ERROR holds the outcome of the
			// connect.
			int err = 0;
			socklen_t elen = sizeof(err);
			if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) {
				CM_LOG("getsockopt(SO_ERROR): %s\n", strerror(errno));
			} else if (err != 0) {
				CM_LOG("error for connect()\n");
			} else {
				if (fcntl(fd, F_SETFL, flags) < 0) {
					CM_LOG("F_SETFL error!\n");
					return -1;
				}
				return 1;
			}
		}
		// Each failed attempt also sleeps 1 s outside the 3 s budget, so a full failure can take
		// about 6 s.
		sleep(1);
	}
	return -1;
}

void cm_judgeDisconnection()
{
	// Example: the first two failures are only counted; the third sets CM_STATE_DISCONNECTED, and
	// so does each one after it until a reset.
	const int n = ++disconnectCount;
	if (n > 2) {
		CM_LOG("match the disconnection criteria (%d)\n", n);
		curState = CM_STATE_DISCONNECTED;
	}
}

void cm_resetDisconnection()
{
	disconnectCount = 0;
}

void cm_enterWirelessRestartState()
{
	curState = CM_STATE_WL_RESTART;
}

namespace {

// Lines carry the exchange's caller name and the line given, not this function's.
void log_io_fail(const cm_exchangeLog &log, cm_ioFail kind, int err, int line)
{
	switch (kind) {
	case cm_ioFail::SocketWrite:
		cm_log(log.caller, line, "Failed to socket write() !!!\n");
		break;
	case cm_ioFail::ReadTcpMessage:
		cm_log(log.caller, line, "Failed to read_tcp_message()!\n");
		break;
	case cm_ioFail::Errno:
		cm_log(log.caller, line, "ERROR: %s, errno %d\n", strerror(err), err);
		break;
	case cm_ioFail::ErrnoSpaced:
		cm_log(log.caller, line, "ERROR: %s , errno %d\n", strerror(err), err);
		break;
	}
}

} // namespace

// Settings for cm_sendTcpPacket; type 5, for example, logs "Send packet (5) to server ...".
cm_exchangeLog cm_sendPacketLog(int type)
{
	cm_exchangeLog log;
	log.caller = "cm_sendTcpPacket";
	log.connectLine = true;
	log.sendLabel = "packet (" + std::to_string(type) + ")";
	log.writeFail = cm_ioFail::SocketWrite;
	log.readFail = cm_ioFail::Errno;
	return log;
}

// The lambda copies the caller's bytes into the vector, so msg need only stay valid for this call.
int cm_exchangeWithMaster(const unsigned char *msg, size_t len, bool approvedExempt, const cm_exchangeLog &log,
			  bool *written)
{
	return cm_exchangeWithMasterBuilt(
		[msg, len](std::vector<unsigned char> *out) {
			out->assign(msg, msg + len);
			return true;
		},
		approvedExempt, log, written);
}

// Returns 1 only when a reply ended the exchange. *written tells whether the whole message went
// out, and can be true while the result is 0.
int cm_exchangeWithMasterBuilt(const std::function<bool(std::vector<unsigned char> *)> &build,
			       bool approvedExempt, const cm_exchangeLog &logIn, bool *written)
{
	cm_exchangeLog log = logIn;
	if (!log.caller)
		log.caller = __func__;
	const char *fn = log.caller;
	if (written)
		*written = false;
	const std::string master = cm_getMasterIp();
	// A master address equal to the node's own br0 address would connect the node to itself; this
	// counts as a disconnection.
	if (master == get_br0_ipaddr()) {
		cm_log(fn, __LINE__, "looping myself\n");
		cm_judgeDisconnection();
		return 0;
	}
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(CM_MASTER_TCP_PORT);
	if (!inet_aton(master.c_str(), &a.sin_addr)) {
		cm_log(fn, __LINE__, "inet_aton (%s) failed!\n", master.c_str());
		return 0;
	}
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		cm_log(fn, __LINE__, "Failed to socket create !!!\n");
		return 0;
	}
	if (log.connectLine)
		cm_log(fn, __LINE__, "Connect to %s:%d ....\n", master.c_str(), CM_MASTER_TCP_PORT);
	if (sock_connect(fd, &a) < 0) {
		cm_log(fn, __LINE__, "Failed to connect() !!!\n");
		cm_judgeDisconnection();
		close(fd);
		return 0;
	}
	cm_setSockTimeouts(fd, CM_SOCK_TIMEOUT);
	// The replies on this connection are judged against what the node sent.
	cm_link link(fd, cm_linkKind::Opened);
	std::vector<unsigned char> message;
	// A build that fails, or that yields less than a header, sends nothing and returns 0.
	if (!build(&message) || message.size() < static_cast<size_t>(TLV_HEADER_LEN)) {
		close(fd);
		return 0;
	}
	if (!log.sendLabel.empty())
		cm_log(fn, __LINE__, "Send %s to server ...\n", log.sendLabel.c_str());
	if (cm_writeAll(fd, message.data(), message.size())) {
		if (written)
			*written = true;
	} else {
		log_io_fail(log, log.writeFail, errno, __LINE__);
		// With readAfterFailedWrite set, replies are still read after a failed write.
		if (!log.readAfterFailedWrite) {
			close(fd);
			return 0;
		}
	}
	// The buffer is cleared before each read so no bytes of an earlier reply remain; if it cannot
	// be allocated, nothing is read and the result is 0.
	auto *buf = static_cast<unsigned char *>(std::malloc(CM_TCP_BUF_LEN));
	int result = 0;
	if (buf) {
		for (;;) {
			std::memset(buf, 0, CM_TCP_BUF_LEN);
			// Replies are read whole with the framed reader: a reply that
			// arrives in pieces is reassembled instead of failing the
			// length check.
			const int n = read_tcp_message(fd, buf, CM_TCP_BUF_LEN);
			if (n <= 0) {
				log_io_fail(log, log.readFail, errno, __LINE__);
				break;
			}
			// A reply the node answered with RES_NAK still ends the
			// exchange as done: the master has the node's message.
			const int r = cm_packetProcess(fd, buf, n, &cm_ctx, nullptr);
			if (r == 1) {
				result = 1;
				break;
			}
			// An abort counts as a disconnection, except for exempt callers while the state is
			// APPROVED.
			if (r == -1) {
				if (!(approvedExempt && curState.load() == CM_STATE_APPROVED))
					cm_judgeDisconnection();
				break;
			}
		}
		std::free(buf);
	}
	close(fd);
	if (result == 1)
		cm_resetDisconnection();
	return result;
}

// Sends one message of the given type, its text encrypted under the current session key, or a bare
// header when the text is null or empty. Then it waits for the master's replies.
int cm_sendTcpPacket(int type, const char *text)
{
	if (!cm_tcpSendAllowed(__func__))
		return 0;
	cm_keyPair kp;
	if (!cm_copySessionKeys(&kp)) {
		CM_LOG("no session key be selected\n");
		return 0;
	}
	std::string work;
	if (text && *text) {
		// strnlen looks at most one character past the limit, so an over-long text is refused
		// without being scanned to its end.
		const size_t n = strnlen(text, CM_TCP_TEXT_MAX + 1);
		if (n > CM_TCP_TEXT_MAX) {
			CM_LOG("packet (%d) text longer than %zu characters, not sent\n", type, CM_TCP_TEXT_MAX);
			cm_clearKeyPair(&kp);
			return 0;
		}
		work.assign(text, n);
	}

	unsigned char *msg = nullptr;
	int msgLen = 0;
	if (!work.empty()) {
		// The NUL is encrypted with the text (size + 1).
		msg = cm_aesEncryptMsg(kp.current, type, work.c_str(), static_cast<int>(work.size() + 1),
				       &msgLen);
	} else {
		msg = static_cast<unsigned char *>(std::calloc(1, TLV_HEADER_LEN));
		if (msg) {
			tlv_write(msg, static_cast<uint32_t>(type), 0, 0);
			msgLen = TLV_HEADER_LEN;
		}
	}
	// The copied keys are cleared whatever the encryption gave, before any exit below.
	cm_clearKeyPair(&kp);
	if (!msg) {
		CM_LOG("Failed to MALLOC() !!!\n");
		return 0;
	}
	// Exempt: an abort in the APPROVED state does not count as a disconnection.
	const int r = cm_exchangeWithMaster(msg, static_cast<size_t>(msgLen), true, cm_sendPacketLog(type));
	std::free(msg);
	return r;
}
