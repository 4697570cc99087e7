// The host's micro-scheduler: timers and readable descriptors on one thread.
#include "cvx_usched.h"

#include <sys/select.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <new>
#include <vector>

namespace {

// A timer is found only by its (cb, arg) pair. due is absolute, in microseconds on the scheduler's
// clock.
struct Timer {
	cvx_usched_timer_cb cb;
	void *arg;
	uint64_t due;
	uint64_t period; // 0: one-shot
	uint64_t seq;    // insertion order breaks ties between equal due times
};

// gen is unique per registration, so poll can tell that a descriptor was removed and added again
// while callbacks ran.
struct FdEntry {
	cvx_usched_fd_cb cb;
	void *arg;
	uint64_t gen;
};

uint64_t monotonic_usec()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

struct cvx_usched {
	bool virtual_clock = false;
	// Virtual time in microseconds. It starts at 0 and moves only through fire_one and
	// cvx_usched_advance.
	uint64_t vnow = 0;
	uint64_t seq = 0;
	uint64_t gen = 0;
	std::vector<Timer> timers;
	std::map<int, FdEntry> fds;
	// Atomic because cvx_usched_stop may be called from a signal handler.
	std::atomic<bool> stop{false};
	// Each of the three arrays is indexed by cvx_usched_op.
	int inject_code[4] = {0, 0, 0, 0};
	int inject_count[4] = {0, 0, 0, 0};
	int inject_skip[4] = {0, 0, 0, 0};

	uint64_t now() const { return virtual_clock ? vnow : monotonic_usec(); }

	// While a failure is armed, the first inject_skip calls pass, then each of the next
	// inject_count calls returns the code. Example: inject_failure_after(op, 1, -6, 2) lets call 1
	// work, makes calls 2 and 3 return -6, and call 4 works. With count 0, skip is ignored.
	int injected(cvx_usched_op op)
	{
		if (inject_count[op] > 0 && inject_skip[op] > 0) {
			inject_skip[op]--;
			return 0;
		}
		if (inject_count[op] > 0) {
			inject_count[op]--;
			return inject_code[op];
		}
		return 0;
	}

	std::vector<Timer>::iterator find_timer(cvx_usched_timer_cb cb, void *arg)
	{
		return std::find_if(timers.begin(), timers.end(),
				    [&](const Timer &t) { return t.cb == cb && t.arg == arg; });
	}

	// Fires the earliest timer due at or before `limit`; false when none.
	bool fire_one(uint64_t limit)
	{
		// Linear scan: the earliest due time wins, and the lower seq wins among equal ones.
		auto it = std::min_element(timers.begin(), timers.end(), [](const Timer &a, const Timer &b) {
			return a.due != b.due ? a.due < b.due : a.seq < b.seq;
		});
		if (it == timers.end() || it->due > limit)
			return false;
		// The timer is copied and the vector updated before the callback runs. The callback may
		// add or remove timers, which invalidates the iterator. A one-shot timer can then add
		// itself again without EXISTS.
		Timer t = *it;
		// The virtual clock jumps to the due time, so the callback sees now() equal to its due
		// time, and timers it adds count from there.
		if (virtual_clock && t.due > vnow)
			vnow = t.due;
		if (t.period) {
			// The next due time counts from the previous due time, not from now, so a late
			// periodic timer catches up. Example: period 5 s, due 0, limit 12 s fires at 0, 5 and
			// 10 in one fire_due, leaving due at 15 s.
			it->due = t.due + t.period;
			it->seq = ++seq;
		} else {
			timers.erase(it);
		}
		t.cb(this, t.arg);
		return true;
	}

	int fire_due()
	{
		int n = 0;
		// The limit is read once, so timers that fall due while callbacks run wait for the next
		// call.
		uint64_t limit = now();
		// A periodic timer of period 0 is impossible (refused at add), so this ends.
		while (fire_one(limit))
			n++;
		return n;
	}
};

extern "C" {

cvx_usched *cvx_usched_create(int virtual_clock)
{
	auto *s = new (std::nothrow) cvx_usched;
	if (s)
		s->virtual_clock = virtual_clock != 0;
	return s;
}

void cvx_usched_destroy(cvx_usched *sched) { delete sched; }

uint64_t cvx_usched_now(const cvx_usched *sched) { return sched->now(); }

int cvx_usched_add_timer(cvx_usched *sched, uint64_t usec, int16_t repeat, cvx_usched_timer_cb cb,
			 void *arg)
{
	if (!sched || !cb)
		return CVX_USCHED_E_INVAL;
	if (int rc = sched->injected(CVX_USCHED_OP_ADD_TIMER))
		return rc;
	// A periodic timer with a zero period would never leave the fire loop.
	if (repeat && usec == 0)
		return CVX_USCHED_E_INVAL;
	if (sched->find_timer(cb, arg) != sched->timers.end())
		return CVX_USCHED_E_EXISTS;
	try {
		// Any non-zero repeat makes the timer periodic with period usec. The value of repeat is
		// not used as a count.
		sched->timers.push_back(Timer{cb, arg, sched->now() + usec, repeat ? usec : 0, ++sched->seq});
	} catch (const std::bad_alloc &) {
		return CVX_USCHED_E_NOMEM;
	}
	return CVX_USCHED_OK;
}

int cvx_usched_remove_timer(cvx_usched *sched, cvx_usched_timer_cb cb, void *arg)
{
	if (!sched)
		return CVX_USCHED_E_INVAL;
	if (int rc = sched->injected(CVX_USCHED_OP_REMOVE_TIMER))
		return rc;
	auto it = sched->find_timer(cb, arg);
	if (it == sched->timers.end())
		return CVX_USCHED_E_NOT_FOUND;
	sched->timers.erase(it);
	return CVX_USCHED_OK;
}

int cvx_usched_add_fd_schedule(cvx_usched *sched, int fd, int type, cvx_usched_fd_cb cb, void *arg)
{
	if (!sched || !cb || type != CVX_USCHED_FD_READ)
		return CVX_USCHED_E_INVAL;
	// select() cannot watch descriptors at or above FD_SETSIZE.
	if (fd < 0 || fd >= FD_SETSIZE)
		return CVX_USCHED_E_FD;
	if (int rc = sched->injected(CVX_USCHED_OP_ADD_FD))
		return rc;
	if (sched->fds.count(fd))
		return CVX_USCHED_E_EXISTS;
	try {
		sched->fds[fd] = FdEntry{cb, arg, ++sched->gen};
	} catch (const std::bad_alloc &) {
		return CVX_USCHED_E_NOMEM;
	}
	return CVX_USCHED_OK;
}

int cvx_usched_remove_fd_schedule(cvx_usched *sched, int fd)
{
	if (!sched)
		return CVX_USCHED_E_INVAL;
	if (int rc = sched->injected(CVX_USCHED_OP_REMOVE_FD))
		return rc;
	if (!sched->fds.erase(fd))
		return CVX_USCHED_E_NOT_FOUND;
	return CVX_USCHED_OK;
}

const char *cvx_usched_strerror(int code)
{
	switch (code) {
	case CVX_USCHED_OK: return "success";
	case CVX_USCHED_E_GENERAL: return "general failure";
	case CVX_USCHED_E_INVAL: return "invalid argument";
	case CVX_USCHED_E_NOT_FOUND: return "no such timer or descriptor";
	case CVX_USCHED_E_NOMEM: return "out of memory";
	case CVX_USCHED_E_FD: return "descriptor out of range";
	case CVX_USCHED_E_INJECTED: return "injected failure";
	case CVX_USCHED_E_EXISTS: return "already scheduled";
	default: return "unknown scheduler error";
	}
}

int cvx_usched_poll(cvx_usched *sched, int timeout_ms)
{
	int n = 0;
	// With no descriptors and no positive timeout, select is skipped and only due timers fire. A
	// negative timeout waits 0.
	if (!sched->fds.empty() || timeout_ms > 0) {
		fd_set rd;
		FD_ZERO(&rd);
		int maxfd = -1;
		for (const auto &e : sched->fds) {
			FD_SET(e.first, &rd);
			maxfd = std::max(maxfd, e.first);
		}
		// In real time, do not sleep past the next timer.
		int64_t wait_us = timeout_ms < 0 ? 0 : static_cast<int64_t>(timeout_ms) * 1000;
		// Under the virtual clock timers do not shorten the wait, since that clock does not move
		// in real time.
		if (!sched->virtual_clock && !sched->timers.empty()) {
			uint64_t next = UINT64_MAX;
			for (const auto &t : sched->timers)
				next = std::min(next, t.due);
			uint64_t now = sched->now();
			int64_t until = next > now ? static_cast<int64_t>(next - now) : 0;
			wait_us = std::min(wait_us, until);
		}
		struct timeval tv;
		tv.tv_sec = static_cast<time_t>(wait_us / 1000000);
		tv.tv_usec = static_cast<suseconds_t>(wait_us % 1000000);
		int r = select(maxfd + 1, &rd, nullptr, nullptr, &tv);
		// EINTR, for example from a signal, counts as no descriptor ready. Due timers still fire
		// below.
		if (r < 0 && errno != EINTR)
			return -1;
		if (r > 0) {
			// Callbacks may add or remove descriptors: take a snapshot and
			// run an entry only while the same registration still stands.
			std::vector<std::pair<int, uint64_t>> ready;
			for (const auto &e : sched->fds)
				if (FD_ISSET(e.first, &rd))
					ready.emplace_back(e.first, e.second.gen);
			for (const auto &r2 : ready) {
				auto it = sched->fds.find(r2.first);
				if (it == sched->fds.end() || it->second.gen != r2.second)
					continue;
				FdEntry e = it->second;
				e.cb(sched, e.arg, r2.first);
				n++;
			}
		}
	}
	// Descriptor callbacks run before timers, and the count includes both.
	return n + sched->fire_due();
}

// Returns 0 without doing anything on the real clock. Example: vnow 0, a 4 s periodic timer due at
// 4 s, advance 10 s fires it at 4 and 8, then vnow ends at 10 with the next due time at 12.
int cvx_usched_advance(cvx_usched *sched, uint64_t usec)
{
	if (!sched->virtual_clock)
		return 0;
	uint64_t limit = sched->vnow + usec;
	int n = 0;
	while (sched->fire_one(limit))
		n++;
	sched->vnow = limit;
	return n;
}

int cvx_usched_run(cvx_usched *sched)
{
	// The stop flag is cleared on entry. A stop is noticed after the current poll returns, which
	// takes at most about one second or less when a signal interrupts select.
	sched->stop = false;
	while (!sched->stop) {
		if (cvx_usched_poll(sched, 1000) < 0)
			return -1;
	}
	return 0;
}

void cvx_usched_stop(cvx_usched *sched) { sched->stop = true; }

int cvx_usched_has_timer(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg)
{
	// const_cast only because find_timer is non-const. Nothing is modified.
	return const_cast<cvx_usched *>(sched)->find_timer(cb, arg) != sched->timers.end();
}

int64_t cvx_usched_timer_remaining(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg)
{
	auto *s = const_cast<cvx_usched *>(sched);
	auto it = s->find_timer(cb, arg);
	if (it == s->timers.end())
		return -1;
	uint64_t now = s->now();
	// An overdue timer reports 0, never a negative value.
	return it->due > now ? static_cast<int64_t>(it->due - now) : 0;
}

int64_t cvx_usched_timer_period(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg)
{
	auto *s = const_cast<cvx_usched *>(sched);
	auto it = s->find_timer(cb, arg);
	return it == s->timers.end() ? -1 : static_cast<int64_t>(it->period);
}

int cvx_usched_timer_count(const cvx_usched *sched) { return static_cast<int>(sched->timers.size()); }

int cvx_usched_has_fd(const cvx_usched *sched, int fd) { return sched->fds.count(fd) != 0; }

void cvx_usched_inject_failure(cvx_usched *sched, cvx_usched_op op, int code, int count)
{
	// Operations out of range are ignored. Arming anew also clears any earlier skip.
	if (op < CVX_USCHED_OP_ADD_TIMER || op > CVX_USCHED_OP_REMOVE_FD)
		return;
	sched->inject_code[op] = code;
	sched->inject_count[op] = count;
	sched->inject_skip[op] = 0;
}

void cvx_usched_inject_failure_after(cvx_usched *sched, cvx_usched_op op, int skip, int code, int count)
{
	cvx_usched_inject_failure(sched, op, code, count);
	if (op >= CVX_USCHED_OP_ADD_TIMER && op <= CVX_USCHED_OP_REMOVE_FD)
		sched->inject_skip[op] = skip;
}

} // extern "C"
