// Message types between node and master, the dispatcher of received frames
// and the node's own exchanges with the master.
#ifndef NODEAGENT_CM_DISPATCH_H
#define NODEAGENT_CM_DISPATCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "cm_context.h"

enum tcp_packet_type : int {
	REQ_KU = 1, RES_KU = 2, REQ_NC = 3, RES_NC = 4, REP_OK = 5, ACK_OK = 6, RES_NAK = 7,
	REQ_CHK = 8, RSP_CHK = 9, ACK_CHK = 10, REQ_REK = 11, REP_REK = 12, REQ_NTF = 13,
	RSP_NTF = 14, REQ_JOIN = 15, RSP_JOIN = 16, ACK_JOIN = 17, REQ_RPT = 18, RSP_RPT = 19,
	REQ_GKEY = 20, RSP_GKEY = 21, ACK_GKEY = 22, REQ_GREKEY = 23, RSP_GREKEY = 24,
	REQ_WEVENT = 25, RSP_WEVENT = 26, REQ_STALIST = 27, RSP_STALIST = 28, REQ_FWSTAT = 29,
	RSP_FWSTAT = 30, REQ_CHANSYNC = 31, RSP_CHANSYNC = 32, ACK_CHANSYNC = 33, REQ_COST = 34,
	RSP_COST = 35, REQ_CLIENTLIST = 36, RSP_CLIENTLIST = 37, REQ_ONBOARDING = 38,
	RSP_ONBOARDING = 39, REQ_GROUPID = 40, RSP_GROUPID = 41, ACK_GROUPID = 42, REQ_SREKEY = 43,
	RSP_SREKEY = 44, REQ_TOPOLOGY = 45, RSP_TOPOLOGY = 46, REQ_RADARDET = 47, RSP_RADARDET = 48,
	REQ_RELIST = 49, RSP_RELIST = 50, REQ_APLIST = 51, RSP_APLIST = 52, REQ_DBLIST = 53,
	RSP_DBLIST = 54, REQ_CHANGED_CONFIG = 55, RSP_CHANGED_CONFIG = 56, REQ_BACKHUALSTATUS = 57,
	RSP_BACKHUALSTATUS = 58, REQ_LEVEL = 59, RSP_LEVEL = 60, REQ_CONNDIAG = 61,
	REQ_REPORTSTATUS = 62, RSP_REPORTSTATUS = 63, RSP_CONNDIAG = 66, REQ_KU_NEWOB = 68,
	RES_KU_NEWOB = 69, REQ_NC_NEWOB = 70, RES_NC_NEWOB = 71, REP_OK_NEWOB = 72,
	ACK_OK_NEWOB = 73, REQ_INFO = 74, ACK_INFO = 75, REQ_ADD = 76, RSP_ADD = 77, ACK_ADD = 78,
	REQ_MESHKEY = 79, RSP_MESHKEY = 80, ACK_MESHKEY = 81, REP_MSG = 98, ACK_MSG = 99,
};

// The key-negotiation record of an exchange the node started (new-node
// onboarding); opaque here.
struct cm_keyNegoState;

using cm_tcpHandler = int (*)(int fd, cm_agentContext *ctx, uint32_t type, uint32_t len, uint32_t crc,
			      cm_keyNegoState *nego, const unsigned char *payload);

struct tcp_packet_type_entry {
	int type;
	const char *name;
};
struct tcp_packet_handler_entry {
	int type;
	cm_tcpHandler handler;
};
extern const tcp_packet_type_entry tcp_packet_type_table[];
extern const tcp_packet_handler_entry tcp_packet_table[];

const char *cm_getTcpPacketTypeName(int type);
// The handler of a type: the table's row, or one registered by a later part
// of the agent (cm_registerTcpHandler); nullptr when there is none.
cm_tcpHandler cm_findTcpHandler(int type);
// Adds or replaces the handler of a type that the table has no row for.
void cm_registerTcpHandler(int type, cm_tcpHandler handler);

int cm_packetProcess(int fd, const unsigned char *data, int dataLen, cm_agentContext *ctx,
		     cm_keyNegoState *nego);
// The same; *failed tells whether the frame was not taken: answered with
// RES_NAK (a frame of the wrong length, a handler that failed, a text not
// of its type's shape) or refused by the message rules (cm_rules.h; a
// refused frame changes nothing and is not answered). After RES_NAK the
// exchange is still done (1): the master took the node's message, only its
// reply was bad. The frames are judged by this thread's link of fd
// (cm_link.h): without one, nothing is taken.
int cm_packetProcessEx(int fd, const unsigned char *data, int dataLen, cm_agentContext *ctx,
		       cm_keyNegoState *nego, bool *failed);
// The longest text one message to the master carries (its work buffer
// holds this many characters and the closing NUL).
constexpr size_t CM_TCP_TEXT_MAX = 32735;
// Sends one message to the master and dispatches its replies: 1 when the
// exchange ended with the dispatcher's 1, else 0. A text longer than
// CM_TCP_TEXT_MAX is refused (logged, 0, nothing sent): a cut text would
// reach the master as if it were whole.
int cm_sendTcpPacket(int type, const char *text);
int sock_connect(int fd, const struct sockaddr_in *addr);
// Tests: how many connect attempts sock_connect has made since the start.
int cm_connectAttemptsForTest();

// What one exchange with the master writes to the log: each kind of
// exchange has its own texts for the same steps.
enum class cm_ioFail {
	SocketWrite,	// "Failed to socket write() !!!"
	ReadTcpMessage, // "Failed to read_tcp_message()!"
	Errno,		// "ERROR: %s, errno %d"
	ErrnoSpaced,	// "ERROR: %s , errno %d"
};
struct cm_exchangeLog {
	const char *caller = nullptr; // the function the lines name
	bool connectLine = false;     // "Connect to %s:%d ...." before connecting
	std::string sendLabel;	      // "Send <label> to server ..." just before the write
	cm_ioFail writeFail = cm_ioFail::SocketWrite;
	cm_ioFail readFail = cm_ioFail::Errno;
	bool readAfterFailedWrite = false; // replies are read even after a failed write
};
// The texts of cm_sendTcpPacket's exchange of a message of that type,
// which the senders that hand it their message share.
cm_exchangeLog cm_sendPacketLog(int type);

// Opens a connection to the master, sends msg and dispatches the replies
// (read with the framed reader) until the dispatcher ends the exchange.
// Counts failures as the exchanges with the master do; 1 when the
// dispatcher ended it with 1. *written, when given, tells whether the
// whole message was written.
int cm_exchangeWithMaster(const unsigned char *msg, size_t len, bool approvedExempt, const cm_exchangeLog &log,
			  bool *written = nullptr);
// The same with the message built once the connection stands: a report
// whose building reads change detectors or rewrites files is not built
// while the master cannot be reached. build fills the whole message and
// returns true, or returns false to send nothing (the connection is then
// closed; no failed exchange is counted).
int cm_exchangeWithMasterBuilt(const std::function<bool(std::vector<unsigned char> *)> &build,
			       bool approvedExempt, const cm_exchangeLog &log, bool *written = nullptr);

extern std::atomic<int> disconnectCount;
void cm_judgeDisconnection();
void cm_resetDisconnection();
void cm_enterWirelessRestartState();

#endif
