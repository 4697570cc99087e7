// The host stand-in's scheduler: virtual clock, timers and descriptors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cvx_usched.h"

namespace {

// Shared by the timer callbacks; cleared at the start of the test that reads it.
std::vector<std::string> g_log;

// Each entry is the callback's letter followed by its argument, so the log shows both which
// callback ran and with which argument.
void mark_a(cvx_usched *, void *arg) { g_log.push_back(std::string("a") + static_cast<const char *>(arg)); }
void mark_b(cvx_usched *, void *arg) { g_log.push_back(std::string("b") + static_cast<const char *>(arg)); }

// Checks timing and order: advancing 999 runs nothing, then advancing 2501 reaches 3500. The
// periodic b fires at 1000, 2000 and 3000, and the one-shot a fires at 3000. The log shows a1
// ahead of the third bp.
TEST(Usched, VirtualClockFiresInOrder)
{
	g_log.clear();
	cvx_usched *s = cvx_usched_create(1);
	ASSERT_EQ(cvx_usched_add_timer(s, 3000, 0, mark_a, (void *)"1"), 0);
	ASSERT_EQ(cvx_usched_add_timer(s, 1000, 1, mark_b, (void *)"p"), 0);
	// A second timer with the same callback and argument is refused, and the existing deadline is
	// kept.
	EXPECT_EQ(cvx_usched_add_timer(s, 5000, 0, mark_a, (void *)"1"), CVX_USCHED_E_EXISTS);
	EXPECT_EQ(cvx_usched_timer_remaining(s, mark_a, (void *)"1"), 3000); // unchanged
	EXPECT_EQ(cvx_usched_advance(s, 999), 0);
	// The return value is the number of callbacks that ran.
	EXPECT_EQ(cvx_usched_advance(s, 2501), 4);
	EXPECT_EQ(g_log, (std::vector<std::string>{"bp", "bp", "a1", "bp"}));
	EXPECT_EQ(cvx_usched_now(s), 3500u);
	EXPECT_EQ(cvx_usched_remove_timer(s, mark_b, (void *)"p"), 0);
	EXPECT_EQ(cvx_usched_remove_timer(s, mark_b, (void *)"p"), CVX_USCHED_E_NOT_FOUND);
	// The one-shot timer has already gone after firing, and the periodic one was removed, so no
	// timers remain.
	EXPECT_EQ(cvx_usched_timer_count(s), 0);
	cvx_usched_destroy(s);
}

// An injected failure with count 1 affects only the next call of that operation; the call after it
// behaves normally.
TEST(Usched, InjectedFailures)
{
	cvx_usched *s = cvx_usched_create(1);
	cvx_usched_inject_failure(s, CVX_USCHED_OP_ADD_TIMER, CVX_USCHED_E_NOMEM, 1);
	EXPECT_EQ(cvx_usched_add_timer(s, 1, 0, mark_a, nullptr), CVX_USCHED_E_NOMEM);
	EXPECT_EQ(cvx_usched_add_timer(s, 1, 0, mark_a, nullptr), 0);
	cvx_usched_inject_failure(s, CVX_USCHED_OP_REMOVE_TIMER, CVX_USCHED_E_GENERAL, 1);
	EXPECT_EQ(cvx_usched_remove_timer(s, mark_a, nullptr), CVX_USCHED_E_GENERAL);
	// The failed removal leaves the timer scheduled.
	EXPECT_TRUE(cvx_usched_has_timer(s, mark_a, nullptr));
	EXPECT_STREQ(cvx_usched_strerror(CVX_USCHED_E_EXISTS), "already scheduled");
	cvx_usched_destroy(s);
}

struct FdSeen {
	int calls = 0;
	int fd = -1;
};

// Consumes one byte and then unregisters its descriptor, so it runs at most once per registration.
void on_read(cvx_usched *s, void *arg, int fd)
{
	auto *seen = static_cast<FdSeen *>(arg);
	char c;
	if (read(fd, &c, 1) == 1) {
		seen->calls++;
		seen->fd = fd;
	}
	cvx_usched_remove_fd_schedule(s, fd); // callbacks may unregister themselves
}

// Before any data arrives, poll with timeout 0 runs nothing. After one byte is written, poll runs
// one handler, and the handler has removed its own registration by the time poll returns.
TEST(Usched, ReadableDescriptors)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	cvx_usched *s = cvx_usched_create(0);
	FdSeen seen;
	ASSERT_EQ(cvx_usched_add_fd_schedule(s, p[0], CVX_USCHED_FD_READ, on_read, &seen), 0);
	EXPECT_EQ(cvx_usched_add_fd_schedule(s, p[0], CVX_USCHED_FD_READ, on_read, &seen), CVX_USCHED_E_EXISTS);
	EXPECT_EQ(cvx_usched_add_fd_schedule(s, -1, CVX_USCHED_FD_READ, on_read, &seen), CVX_USCHED_E_FD);
	EXPECT_EQ(cvx_usched_poll(s, 0), 0);
	ASSERT_EQ(write(p[1], "x", 1), 1);
	EXPECT_EQ(cvx_usched_poll(s, 1000), 1);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.fd, p[0]);
	EXPECT_FALSE(cvx_usched_has_fd(s, p[0]));
	cvx_usched_destroy(s);
	close(p[0]);
	close(p[1]);
}

} // namespace
