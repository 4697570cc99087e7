// The local IPC server: one JSON text per connection from the router's
// daemons, routed by its first known top-level key.
#ifndef NODEAGENT_CM_IPC_H
#define NODEAGENT_CM_IPC_H

#include <cstddef>
#include <string>
#include <vector>

constexpr int CM_IPC_BUF_LEN = 8192;

struct ipc_packet {
	char data[CM_IPC_BUF_LEN + 1]; // always NUL-terminated
	int len;
};

// A handler takes the whole message text; 1 done, 0 failed.
using cm_ipcHandler = int (*)(const char *msg);

// Keys in routing order: "wevent", "httpd", "RAST", "rc", "ethevent",
// "CHKSTA". The handler of each is set by the code that owns the events;
// "httpd" is always dropped by a node.
void cm_registerIpcHandler(const char *key, cm_ipcHandler handler);

// A handler that may take a run of messages of its key at once: the
// messages that wait in the queue one after the other, in their order, at
// most CM_IPC_BATCH_MAX of them (a burst of events costs one pass of the
// handler instead of one each). Set beside the plain handler; the event
// thread then calls it instead.
using cm_ipcBatchHandler = void (*)(const std::vector<std::string> &msgs);
void cm_registerIpcBatchHandler(const char *key, cm_ipcBatchHandler handler);
constexpr size_t CM_IPC_BATCH_MAX = 512;

// Called on the socket thread: accepts one connection, queues its event
// and hands the connection to a reading thread of its own (at most
// CM_MAX_WORKERS[CM_WORKER_IPC] read at once). One event thread handles the
// events in the order their connections were accepted. While the readers
// are all busy or the queue is full, connections are not accepted and wait
// in the listener's backlog (cm_ipcCanAccept); nothing is dropped.
void cm_rcvIpcHandler(int listenFd);
// The thread of one IPC connection: reads the message into its queue entry.
void *cm_ipcPacketHandler(void *arg);
// Events queued (read or being read) and not yet taken by the event thread:
// at most CM_IPC_QUEUE_MAX of them and about CM_IPC_QUEUE_BYTES of text.
constexpr size_t CM_IPC_QUEUE_MAX = 32768;
constexpr size_t CM_IPC_QUEUE_BYTES = 16u << 20;
size_t cm_ipcQueued();
// Tests: a smaller queue (0: back to CM_IPC_QUEUE_MAX).
void cm_setIpcQueueMaxForTest(size_t events);
// Tests: called by the event thread after it has given up its work, just
// before it ends (nullptr: none).
void cm_setIpcEventThreadLeftHookForTest(void (*hook)());

// Reads one message from an IPC connection: until the daemon closes its
// end or one whole JSON object is in, within CM_IPC_READ_TIMEOUT_MS and at
// most CM_IPC_BUF_LEN bytes. 1 with the text in p, 0 when there is nothing,
// it is longer or it is not whole in time (the message is dropped).
int cm_readIpcMessage(int fd, ipc_packet *p);
constexpr int CM_IPC_READ_TIMEOUT_MS = 2000;
// Tests shorten it; 0 or less restores the default.
void cm_setIpcReadTimeoutMs(int ms);
// The handler of the first key present in the text, or nullptr; *key
// receives the key that decided (nullptr when none is present).
cm_ipcHandler cm_routeIpcMessage(const char *text, const char **key);

#endif
