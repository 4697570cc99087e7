#include "cm_ipc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <json-c/json.h>

#include "cm_agent.h"
#include "cm_log.h"
#include "cm_sock.h"

namespace {

struct route {
	const char *key;
	std::atomic<cm_ipcHandler> handler;
};
route g_routes[] = {{"wevent", {nullptr}}, {"httpd", {nullptr}},   {"RAST", {nullptr}},
		    {"rc", {nullptr}},     {"ethevent", {nullptr}}, {"CHKSTA", {nullptr}}};

} // namespace

void cm_registerIpcHandler(const char *key, cm_ipcHandler handler)
{
	for (route &r : g_routes)
		if (std::strcmp(r.key, key) == 0 && std::strcmp(key, "httpd") != 0)
			r.handler = handler;
}

cm_ipcHandler cm_routeIpcMessage(const char *text, const char **key)
{
	*key = nullptr;
	json_object *root = json_tokener_parse(text);
	if (!root || !json_object_is_type(root, json_type_object)) {
		if (root)
			json_object_put(root);
		return nullptr;
	}
	cm_ipcHandler h = nullptr;
	for (route &r : g_routes) {
		if (json_object_object_get_ex(root, r.key, nullptr)) {
			*key = r.key;
			h = r.handler.load();
			break;
		}
	}
	json_object_put(root);
	return h;
}

void cm_rcvIpcHandler(int listenFd)
{
	const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		CM_LOG("Failed to socket accept() !!!\n");
		return;
	}
	// The read runs on the socket thread: a daemon that connects and stays
	// silent may hold it only this long.
	cm_setSockTimeouts(fd, 1);
	char buf[CM_IPC_BUF_LEN];
	const ssize_t n = read(fd, buf, sizeof(buf));
	close(fd);
	if (n <= 0) {
		CM_LOG("Failed to socket read()!!!\n");
		return;
	}
	if (!cm_workerEnter(CM_WORKER_IPC)) {
		CM_LOG("too many IPC threads, message dropped\n");
		return;
	}
	auto *p = static_cast<ipc_packet *>(std::calloc(1, sizeof(ipc_packet)));
	if (!p) {
		cm_workerLeave(CM_WORKER_IPC);
		return;
	}
	std::memcpy(p->data, buf, static_cast<size_t>(n));
	p->len = static_cast<int>(n);
	if (!cm_startDetached(cm_ipcPacketHandler, p)) {
		CM_LOG("could not create thread !!!\n");
		std::free(p);
		cm_workerLeave(CM_WORKER_IPC);
	}
}

void *cm_ipcPacketHandler(void *arg)
{
	pthread_detach(pthread_self());
	auto *p = static_cast<ipc_packet *>(arg);
	json_object *root = json_tokener_parse(p->data);
	if (!root) {
		CM_LOG("root is invalid\n");
	} else {
		json_object_put(root);
		const char *key = nullptr;
		cm_ipcHandler h = cm_routeIpcMessage(p->data, &key);
		if (!key)
			CM_LOG("no packet process\n");
		else if (h)
			h(p->data);
		else if (std::strcmp(key, "httpd") != 0)
			CM_LOG("no handler for %s events\n", key);
	}
	std::free(p);
	cm_workerLeave(CM_WORKER_IPC);
	return nullptr;
}
