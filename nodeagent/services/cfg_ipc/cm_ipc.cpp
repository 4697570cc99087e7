#include "cm_ipc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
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

namespace {

std::atomic<int> g_ipcTimeoutMs{CM_IPC_READ_TIMEOUT_MS};

int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True once the bytes so far hold one whole JSON text (a daemon may keep
// its end open after writing).
bool whole_json(const char *text, int len)
{
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return false;
	json_object *o = json_tokener_parse_ex(tok, text, len);
	const bool whole = o && json_tokener_get_error(tok) == json_tokener_success;
	json_object_put(o);
	json_tokener_free(tok);
	return whole;
}

} // namespace

void cm_setIpcReadTimeoutMs(int ms)
{
	g_ipcTimeoutMs = ms > 0 ? ms : CM_IPC_READ_TIMEOUT_MS;
}

int cm_readIpcMessage(int fd, ipc_packet *p)
{
	std::memset(p, 0, sizeof(*p));
	const int64_t deadline = monotonic_ms() + g_ipcTimeoutMs.load();
	// Up to one byte more than a message may have, to tell a message of
	// exactly CM_IPC_BUF_LEN bytes from a longer one.
	char extra = 0;
	for (;;) {
		const int64_t left = deadline - monotonic_ms();
		if (left <= 0) {
			CM_LOG("IPC message not complete in time, dropped\n");
			return 0;
		}
		struct pollfd pf = {fd, POLLIN, 0};
		const int r = poll(&pf, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0)
			continue; // the deadline is checked above
		char *at = p->len < CM_IPC_BUF_LEN ? p->data + p->len : &extra;
		const size_t room = p->len < CM_IPC_BUF_LEN ? static_cast<size_t>(CM_IPC_BUF_LEN - p->len) : 1;
		const ssize_t n = r < 0 ? -1 : read(fd, at, room);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || (n == 0 && p->len == 0)) {
			CM_LOG("Failed to socket read()!!!\n");
			return 0;
		}
		if (n == 0)
			return 1; // the daemon closed its end: the message is whole
		if (at == &extra) {
			CM_LOG("IPC message longer than %d bytes, dropped\n", CM_IPC_BUF_LEN);
			return 0;
		}
		p->len += static_cast<int>(n);
		p->data[p->len] = '\0';
		if (p->data[0] == '{' && whole_json(p->data, p->len))
			return 1;
	}
}

void cm_rcvIpcHandler(int listenFd)
{
	const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		CM_LOG("Failed to socket accept() !!!\n");
		return;
	}
	// The message is read on the connection's own thread: a daemon that
	// connects and stays silent holds only that thread, for a bounded time,
	// never the socket thread.
	if (!cm_workerEnter(CM_WORKER_IPC)) {
		CM_LOG("too many IPC threads, message dropped\n");
		close(fd);
		return;
	}
	auto *copy = new (std::nothrow) int(fd);
	if (!copy || !cm_startDetached(cm_ipcPacketHandler, copy)) {
		CM_LOG("could not create thread !!!\n");
		delete copy;
		close(fd);
		cm_workerLeave(CM_WORKER_IPC);
	}
}

void *cm_ipcPacketHandler(void *arg)
{
	pthread_detach(pthread_self());
	std::unique_ptr<int> copy(static_cast<int *>(arg));
	std::unique_ptr<ipc_packet> p(new (std::nothrow) ipc_packet);
	const bool read = p && cm_readIpcMessage(*copy, p.get());
	close(*copy);
	if (read) {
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
	}
	cm_workerLeave(CM_WORKER_IPC);
	return nullptr;
}
