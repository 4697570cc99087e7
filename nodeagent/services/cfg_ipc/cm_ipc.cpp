#include "cm_ipc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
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
	std::atomic<cm_ipcBatchHandler> batch;
};
route g_routes[] = {{"wevent", {nullptr}, {nullptr}}, {"httpd", {nullptr}, {nullptr}},
		    {"RAST", {nullptr}, {nullptr}},   {"rc", {nullptr}, {nullptr}},
		    {"ethevent", {nullptr}, {nullptr}}, {"CHKSTA", {nullptr}, {nullptr}}};

// The route of the first key present in the text; nullptr when the text is
// no JSON object or holds none of the keys.
route *find_route(const char *text)
{
	json_object *root = json_tokener_parse(text);
	if (!root || !json_object_is_type(root, json_type_object)) {
		if (root)
			json_object_put(root);
		return nullptr;
	}
	route *found = nullptr;
	for (route &r : g_routes) {
		if (json_object_object_get_ex(root, r.key, nullptr)) {
			found = &r;
			break;
		}
	}
	json_object_put(root);
	return found;
}

} // namespace

void cm_registerIpcHandler(const char *key, cm_ipcHandler handler)
{
	for (route &r : g_routes)
		if (std::strcmp(r.key, key) == 0 && std::strcmp(key, "httpd") != 0)
			r.handler = handler;
}

void cm_registerIpcBatchHandler(const char *key, cm_ipcBatchHandler handler)
{
	for (route &r : g_routes)
		if (std::strcmp(r.key, key) == 0 && std::strcmp(key, "httpd") != 0)
			r.batch = handler;
}

cm_ipcHandler cm_routeIpcMessage(const char *text, const char **key)
{
	route *r = find_route(text);
	*key = r ? r->key : nullptr;
	return r ? r->handler.load() : nullptr;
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

namespace {

// One local event on its way from the connection it came on to its
// handler. Entries are queued in the order the connections were accepted
// and handled strictly in that order; an entry whose connection is still
// being read holds the ones behind it (for the read's time limit at most).
struct ipc_event {
	enum { READING, READ, NOTHING } state = READING;
	bool dropped = false; // taken off the queue at stop while being read
	std::string text;
};

std::mutex g_qLock;
std::condition_variable g_qCond;
std::deque<std::shared_ptr<ipc_event>> g_queue;
size_t g_queueBytes = 0;
size_t g_queueMax = CM_IPC_QUEUE_MAX;
bool g_eventThread = false; // the event thread runs
bool g_fullLogged = false;
std::atomic<bool> g_acceptPaused{false};
std::atomic<void (*)()> g_eventThreadLeftHook{nullptr}; // tests: the event thread is on its way out

// What one reading thread is handed: the connection and its queue entry.
struct ipc_reader {
	int fd;
	std::shared_ptr<ipc_event> event;
};

// Under g_qLock.
bool queue_has_room()
{
	return g_queue.size() < g_queueMax && g_queueBytes < CM_IPC_QUEUE_BYTES;
}

// The socket thread left the listener alone: wake it once there is room.
void resume_accepting()
{
	if (g_acceptPaused.exchange(false))
		cm_wakeSocketThread();
}

void handle_event(const char *text)
{
	json_object *root = json_tokener_parse(text);
	if (!root) {
		CM_LOG("root is invalid\n");
		return;
	}
	json_object_put(root);
	const char *key = nullptr;
	cm_ipcHandler h = cm_routeIpcMessage(text, &key);
	if (!key)
		CM_LOG("no packet process\n");
	else if (h)
		h(text);
	else if (std::strcmp(key, "httpd") != 0)
		CM_LOG("no handler for %s events\n", key);
}

// Under g_qLock: takes the queue's first entry off it.
std::shared_ptr<ipc_event> pop_front_locked()
{
	std::shared_ptr<ipc_event> head = g_queue.front();
	g_queue.pop_front();
	g_queueBytes -= head->text.size();
	if (g_fullLogged && queue_has_room()) {
		g_fullLogged = false;
		CM_LOG("local event queue has room again\n");
	}
	return head;
}

// The entries read behind a first message of route r that go to the same
// batch handler, taken off the queue in order (at most CM_IPC_BATCH_MAX in
// all); an entry of another route that ended the run goes to *next. An
// entry still being read ends the run and stays queued.
void take_run(route *r, std::vector<std::string> *batch, std::shared_ptr<ipc_event> *next)
{
	while (batch->size() < CM_IPC_BATCH_MAX) {
		std::shared_ptr<ipc_event> e;
		{
			std::lock_guard<std::mutex> g(g_qLock);
			if (g_queue.empty() || g_queue.front()->state == ipc_event::READING || cm_agentStopping())
				return;
			e = pop_front_locked();
		}
		resume_accepting();
		if (e->state != ipc_event::READ)
			continue;
		if (find_route(e->text.c_str()) != r) {
			*next = std::move(e);
			return;
		}
		batch->push_back(std::move(e->text));
	}
}

void *ipc_event_thread(void *)
{
	pthread_detach(pthread_self());
	std::unique_lock<std::mutex> g(g_qLock);
	std::shared_ptr<ipc_event> head;
	for (;;) {
		if (!head) {
			if (!g_queue.empty() && cm_agentStopping()) {
				CM_LOG("agent stops, %zu queued local events not handled\n", g_queue.size());
				for (const auto &e : g_queue)
					e->dropped = true;
				g_queue.clear();
				g_queueBytes = 0;
			}
			if (g_queue.empty())
				break;
			if (g_queue.front()->state == ipc_event::READING) {
				g_qCond.wait(g);
				continue;
			}
			head = pop_front_locked();
		}
		g.unlock();
		resume_accepting();
		std::shared_ptr<ipc_event> next;
		if (head->state == ipc_event::READ) {
			route *r = find_route(head->text.c_str());
			cm_ipcBatchHandler batch = r ? r->batch.load() : nullptr;
			if (batch) {
				std::vector<std::string> run{std::move(head->text)};
				take_run(r, &run, &next);
				batch(run);
			} else {
				handle_event(head->text.c_str());
			}
		}
		head = std::move(next);
		g.lock();
	}
	// The slot goes with the role, under the lock: an event queued as this
	// thread leaves starts the next one, which needs the slot.
	g_eventThread = false;
	cm_workerLeave(CM_WORKER_IPC_EVENTS);
	g.unlock();
	if (void (*hook)() = g_eventThreadLeftHook.load())
		hook();
	return nullptr;
}

// Under g_qLock: starts the event thread when events wait and none runs.
// When it cannot be started the events stay queued and the next event
// tries again.
void start_event_thread()
{
	if (g_eventThread || g_queue.empty() || !cm_workerEnter(CM_WORKER_IPC_EVENTS))
		return;
	if (!cm_startDetached(ipc_event_thread, nullptr)) {
		CM_LOG("could not create thread !!!\n");
		cm_workerLeave(CM_WORKER_IPC_EVENTS);
		return;
	}
	g_eventThread = true;
}

// Reads one connection into its entry and closes it.
void read_event(int fd, ipc_event *event)
{
	std::unique_ptr<ipc_packet> p(new (std::nothrow) ipc_packet);
	const bool read = p && cm_readIpcMessage(fd, p.get());
	close(fd);
	std::lock_guard<std::mutex> g(g_qLock);
	if (read && !event->dropped) {
		event->text = p->data;
		g_queueBytes += event->text.size();
		event->state = ipc_event::READ;
	} else {
		event->state = ipc_event::NOTHING;
	}
	g_qCond.notify_all();
	start_event_thread();
}

} // namespace

bool cm_ipcCanAccept()
{
	// Marked before the look, so that a reader or the event thread that
	// makes room right after it wakes the socket thread.
	g_acceptPaused = true;
	bool room;
	{
		std::lock_guard<std::mutex> g(g_qLock);
		room = queue_has_room();
		if (!room && !g_fullLogged) {
			g_fullLogged = true;
			CM_LOG("local event queue full (%zu events, %zu bytes): further events wait "
			       "unread in the socket's backlog until it drains\n",
			       g_queue.size(), g_queueBytes);
		}
	}
	if (room && cm_workerSlotsFree(CM_WORKER_IPC)) {
		g_acceptPaused = false;
		return true;
	}
	return false;
}

void cm_rcvIpcHandler(int listenFd)
{
	// Without room in the queue or a free reading slot the connection is
	// left in the listener's backlog: a local event is never dropped for
	// want of a thread.
	if (!cm_ipcCanAccept() || !cm_workerEnter(CM_WORKER_IPC))
		return;
	const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		CM_LOG("Failed to socket accept() !!!\n");
		cm_workerLeave(CM_WORKER_IPC);
		return;
	}
	auto event = std::make_shared<ipc_event>();
	{
		std::lock_guard<std::mutex> g(g_qLock);
		g_queue.push_back(event);
	}
	// The message is read on the connection's own thread: a daemon that
	// connects and stays silent holds only that thread, for a bounded time,
	// never the socket thread.
	auto *reader = new (std::nothrow) ipc_reader{fd, event};
	if (!reader || !cm_startDetached(cm_ipcPacketHandler, reader)) {
		// No thread: read here, within the same limit, rather than lose it.
		CM_LOG("could not create thread !!!\n");
		delete reader;
		read_event(fd, event.get());
		cm_workerLeave(CM_WORKER_IPC);
	}
}

void *cm_ipcPacketHandler(void *arg)
{
	pthread_detach(pthread_self());
	std::unique_ptr<ipc_reader> reader(static_cast<ipc_reader *>(arg));
	read_event(reader->fd, reader->event.get());
	reader.reset();
	cm_workerLeave(CM_WORKER_IPC);
	resume_accepting();
	return nullptr;
}

void cm_setIpcQueueMaxForTest(size_t events)
{
	std::lock_guard<std::mutex> g(g_qLock);
	g_queueMax = events > 0 ? events : CM_IPC_QUEUE_MAX;
}

size_t cm_ipcQueued()
{
	std::lock_guard<std::mutex> g(g_qLock);
	return g_queue.size();
}

void cm_setIpcEventThreadLeftHookForTest(void (*hook)())
{
	g_eventThreadLeftHook = hook;
}
