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

void *cm_ipcPacketHandler(void *packet);
// The handler of the first key present in the text, or nullptr; *key
// receives the key that decided (nullptr when none is present).
cm_ipcHandler cm_routeIpcMessage(const char *text, const char **key);

#endif
