// The agent's threads and the slots of its worker threads.
#include "cm_workers.h"

#include <atomic>
#include <pthread.h>

#include "cm_context.h"

namespace {

std::atomic<int> g_workers[CM_WORKER_KINDS];
std::atomic<int> g_stopping{0};

} // namespace

bool cm_startDetached(void *(*fn)(void *), void *arg)
{
	pthread_t t;
	return pthread_create(&t, &cm_threadAttr, fn, arg) == 0;
}

bool cm_workerEnter(cm_workerKind kind)
{
	// Once stopping, no slot is handed out, but cm_workerLeave still works so running threads can
	// wind down.
	if (g_stopping.load())
		return false;
	int cur = g_workers[kind].load();
	// A failed compare_exchange_weak reloads cur, so callers racing each other retry until one
	// wins or the count reaches the limit, never past it.
	while (cur < CM_MAX_WORKERS[kind]) {
		if (g_workers[kind].compare_exchange_weak(cur, cur + 1))
			return true;
	}
	return false;
}

void cm_workerLeave(cm_workerKind kind)
{
	g_workers[kind].fetch_sub(1);
}

bool cm_workerSlotsFree(cm_workerKind kind)
{
	return g_workers[kind].load() < CM_MAX_WORKERS[kind];
}

bool cm_agentStopping()
{
	return g_stopping.load() != 0;
}

int cm_workersActive()
{
	int n = 0;
	for (auto &w : g_workers)
		n += w.load();
	return n;
}

bool cm_beginStopping()
{
	int expected = 0;
	return g_stopping.compare_exchange_strong(expected, 1);
}
