// The local IPC server: one JSON text per connection from the router's
// daemons, routed by its first known top-level key.
#ifndef NODEAGENT_CM_IPC_H
#define NODEAGENT_CM_IPC_H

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

// Called on the socket thread: accepts one connection and hands it to a
// thread of its own (bounded in number), which reads the message.
void cm_rcvIpcHandler(int listenFd);
// The thread of one IPC connection (arg: a heap int holding the accepted
// descriptor, which the thread closes): reads the message, routes it.
void *cm_ipcPacketHandler(void *arg);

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
