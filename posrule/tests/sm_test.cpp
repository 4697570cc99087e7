// The state machine and the socket callbacks, with socket pairs standing in
// for the AFC daemon and the mobile daemon and a virtual clock.
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <vector>

#include "testing.h"

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Tests the position state machine and its socket callbacks. Each Sm test joins the library to
// SOCK_SEQPACKET socket pairs standing in for the AFC daemon and the mobile daemon, and calls the
// callbacks directly, since no event loop runs. A virtual clock (cvx_usched_advance) fires the
// collect, push and cooldown timers. A request with a usable cache is answered at once. Otherwise
// it is forwarded to the mobile daemon and the machine moves through Collect to Pending Request
// until a location update or a cache request returns it to Idle. SmPhone adds an ARP file and a
// station so that notifications can be widened, and Eapd feeds association events over UDP.
constexpr uint64_t SEC = 1000000;

// Reads the 16-byte header at the start of a message. The message must be at least that long.
posrule_ipc_header header_of(const Bytes &b)
{
	posrule_ipc_header h;
	std::memcpy(&h, b.data(), sizeof h);
	return h;
}

posrule_location location_of(const Bytes &b)
{
	posrule_location l;
	// In a 240-byte answer, the header is followed by 160 bytes that are always zero, and the
	// location follows at offset 176.
	std::memcpy(&l, b.data() + 16 + 160, sizeof l);
	return l;
}

std::optional<Bytes> take(int fd)
{
	Bytes b(4096);
	// MSG_DONTWAIT makes an empty queue return nullopt instead of blocking. SEQPACKET keeps
	// message boundaries, so each call yields exactly one message.
	ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
	if (n < 0)
		return std::nullopt;
	b.resize(static_cast<size_t>(n));
	return b;
}

class Sm : public PosruleTest {
protected:
	void SetUp() override
	{
		PosruleTest::SetUp();
		int a[2], m[2];
		// Index 0 of each pair goes to the library and index 1 stays with the test as the daemon's
		// end.
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a), 0);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m), 0);
		ctx.afc_fd = a[0];
		afc_peer = a[1];
		ctx.md_fd = m[0];
		md_peer = m[1];
		// With gnss_status 0, no GNSS push timer is started.
		ctx.gnss_status = 0;
	}
	void TearDown() override
	{
		// Skips -1 for sockets a test has already closed, and the standard descriptors.
		for (int fd : {ctx.afc_fd, afc_peer, ctx.md_fd, md_peer})
			if (fd > 2)
				close(fd);
		posrule_test_set_retry_sleep(nullptr);
		PosruleTest::TearDown();
	}
	// Sends an AFC request and lets the library read it.
	void afc_request(uint32_t seq, uint16_t cached, uint16_t duration, uint16_t type = 0, uint16_t length = 140,
			 size_t size = 156)
	{
		Bytes b(size, 0);
		// The fields are type, length, sequence, time and status. The defaults give a 156-byte
		// request whose length of 140 counts the bytes after the 16-byte header.
		posrule_ipc_header h{type, length, seq, 0, 0};
		// A size smaller than the header sends a partial header, which is the malformed case some
		// tests need.
		std::memcpy(b.data(), &h, std::min(size, sizeof h));
		if (size >= 20) {
			// The duration sits at offset 16 and the cached flag at 18, directly after the header.
			std::memcpy(b.data() + 16, &duration, 2);
			std::memcpy(b.data() + 18, &cached, 2);
		}
		ASSERT_EQ(send(afc_peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
		// Runs the read callback by hand, since no loop polls the socket.
		posrule_afcd_cb(sched, &ctx, ctx.afc_fd);
	}
	int raise(uint32_t id, uint32_t source = 0)
	{
		posrule_event ev{};
		ev.id = id;
		// The first four payload bytes carry the source of the event.
		std::memcpy(ev.payload, &source, 4);
		return posrule_sm_handle_event(&ctx, &ev);
	}
	int md_requests()
	{
		int n = 0;
		// Drains every queued request to the mobile daemon and keeps the last one for inspection.
		while (auto m = take(md_peer)) {
			last_md = *m;
			n++;
		}
		return n;
	}
	// Brings the machine to Pending Request with a low-quality cache.
	void to_pending()
	{
		// A large major axis gives a cache that is usable only when any cache will do, and not
		// when high quality is required.
		store_location(make_location(1, 2, 40, 40, 3));
		afc_request(1, 0, 10);
		ASSERT_EQ(ctx.state, POSRULE_STATE_COLLECT);
		// A duration of 10 opens a 9-second collect window, and its end moves the machine to
		// Pending Request.
		cvx_usched_advance(sched, 9 * SEC);
		ASSERT_EQ(ctx.state, POSRULE_STATE_PENDING_REQUEST);
		// Discards the answer sent when the window closed.
		take(afc_peer);
	}

	int afc_peer = -1, md_peer = -1;
	Bytes last_md;
};

TEST_F(Sm, CachedLocationAnsweredAtOnce)
{
	store_location(make_location(48.5, 11.25, 200, 150, 30));
	// Cached flag 1: any stored location will do, so it is answered at once. The mobile daemon is
	// not asked and no timer is left running.
	afc_request(42, 1, 10);
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	// 240 bytes: a 16-byte header and a length of 224.
	ASSERT_EQ(r->size(), 240u);
	auto h = header_of(*r);
	EXPECT_EQ(h.type, 0x4000);
	EXPECT_EQ(h.length, 224);
	EXPECT_EQ(h.sequence, 42u);
	EXPECT_EQ(h.status, 0u);
	EXPECT_NEAR(h.time, time(nullptr), 5);
	EXPECT_DOUBLE_EQ(location_of(*r).latitude, 48.5);
	EXPECT_DOUBLE_EQ(location_of(*r).major_axis, 200);
	for (size_t i = 16; i < 16 + 160; i++)
		ASSERT_EQ((*r)[i], 0) << i;
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	EXPECT_EQ(md_requests(), 0);
	EXPECT_EQ(cvx_usched_timer_count(sched), 0);
}

TEST_F(Sm, CollectWindowThenPending)
{
	store_location(make_location(1, 2, 40, 40, 3));
	afc_request(7, 0, 10);
	EXPECT_EQ(ctx.state, POSRULE_STATE_COLLECT);
	EXPECT_FALSE(take(afc_peer));
	ASSERT_EQ(md_requests(), 1);
	ASSERT_EQ(last_md.size(), 156u);
	auto h = header_of(last_md);
	EXPECT_EQ(h.type, 0x1000);
	EXPECT_EQ(h.length, 140);
	EXPECT_EQ(h.sequence, 7u);
	uint16_t duration;
	std::memcpy(&duration, last_md.data() + 16, 2);
	EXPECT_EQ(duration, 10);
	// The window is the requested duration minus one second: 10 s gives 9 s.
	EXPECT_EQ(cvx_usched_timer_remaining(sched, posrule_collect_timer_cb, &ctx), static_cast<int64_t>(9 * SEC));
	// Sending to the mobile daemon starts the notification cooldown.
	EXPECT_TRUE(ctx.flags & POSRULE_F_COOLDOWN);

	cvx_usched_advance(sched, 9 * SEC);
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).status, 0u);
	EXPECT_EQ(header_of(*r).sequence, 7u);
	// The window closed with no update, so the stored cache is sent back anyway with status 0, and
	// the machine waits in Pending Request.
	EXPECT_DOUBLE_EQ(location_of(*r).major_axis, 40);
	EXPECT_EQ(ctx.state, POSRULE_STATE_PENDING_REQUEST);
	// In Pending Request the mobile daemon is asked again every 900 s.
	EXPECT_EQ(cvx_usched_timer_period(sched, posrule_mad_notif_timer_cb, &ctx), static_cast<int64_t>(900 * SEC));
	EXPECT_FALSE(cvx_usched_has_timer(sched, posrule_gnss_notif_timer_cb, &ctx)); // no GNSS here
}

TEST_F(Sm, CollectWindowLength)
{
	// Durations of 0, 1 and 2 all give a 1-second window, which is the minimum. Above that the
	// window is one second less than the duration.
	const std::pair<uint16_t, uint64_t> rows[] = {{0, 1}, {1, 1}, {2, 1}, {10, 9}, {65535, 65534}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.first);
		// Resets state and timer each round, so every request starts from Idle.
		ctx.state = POSRULE_STATE_IDLE;
		cvx_usched_remove_timer(sched, posrule_collect_timer_cb, &ctx);
		afc_request(1, 0, r.first);
		EXPECT_EQ(cvx_usched_timer_remaining(sched, posrule_collect_timer_cb, &ctx),
			  static_cast<int64_t>(r.second * SEC));
	}
}

TEST_F(Sm, NoSourceAnswersStatus3)
{
	// With no mobile daemon connection and no usable cache, the request cannot be served.
	close(ctx.md_fd);
	ctx.md_fd = -1;
	testing::internal::CaptureStdout();
	afc_request(9, 0, 10);
	std::string out = testing::internal::GetCapturedStdout();
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->size(), 240u);
	// Status 3 with length 0, yet the full 240 bytes are still sent.
	EXPECT_EQ(header_of(*r).status, 3u);
	EXPECT_EQ(header_of(*r).length, 0);
	EXPECT_EQ(header_of(*r).sequence, 9u);
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	EXPECT_EQ(cvx_usched_timer_count(sched), 0);
	// The failure is logged with the state, the event and the error code.
	EXPECT_THAT(out, HasSubstr("state: 0, event:0, error: -3\n"));
}

TEST_F(Sm, UpdateDuringCollectAnswersAtTheEnd)
{
	afc_request(3, 0, 5); // no cache at all
	EXPECT_EQ(ctx.state, POSRULE_STATE_COLLECT);
	posrule_location fresh = make_location(10, 20, 3, 3, 1);
	ASSERT_EQ(posrule_update_location(0, &fresh), 1);
	// The update is recorded but not sent while the window is open.
	EXPECT_EQ(raise(POSRULE_EV_LOCATION_UPDATE), 0);
	EXPECT_FALSE(take(afc_peer));
	// A second request in Collect gets no answer of its own, but its sequence number replaces the
	// first one's.
	afc_request(4, 0, 5); // ignored, but its sequence number is kept
	EXPECT_FALSE(take(afc_peer));
	cvx_usched_advance(sched, 4 * SEC);
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).status, 0u);
	// The one answer at the end of the window carries the latest sequence number, 4, and the fresh
	// location.
	EXPECT_EQ(header_of(*r).sequence, 4u);
	EXPECT_DOUBLE_EQ(location_of(*r).latitude, 10);
	EXPECT_FALSE(take(afc_peer));
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	// Sending the update clears the updated flag, and the machine returns to Idle without the
	// periodic push timer.
	EXPECT_FALSE(ctx.flags & POSRULE_F_UPDATED);
	EXPECT_FALSE(cvx_usched_has_timer(sched, posrule_mad_notif_timer_cb, &ctx));
}

TEST_F(Sm, NoUpdateAndNoCacheAnswersStatus4)
{
	afc_request(3, 0, 5);
	cvx_usched_advance(sched, 4 * SEC);
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	// No update and no cache: status 4, length 0 and an all-zero location. The machine still goes
	// to Pending Request.
	EXPECT_EQ(header_of(*r).status, 4u);
	EXPECT_EQ(header_of(*r).length, 0);
	EXPECT_EQ(location_of(*r).latitude, 0);
	EXPECT_EQ(ctx.state, POSRULE_STATE_PENDING_REQUEST);
	// Pending: a request with an unreadable cache gets status 4 of length 224.
	afc_request(5, 1, 5);
	r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).status, 4u);
	// Here the header keeps length 224 even though the status is 4.
	EXPECT_EQ(header_of(*r).length, 224);
	EXPECT_EQ(ctx.state, POSRULE_STATE_PENDING_REQUEST);
}

TEST_F(Sm, PendingRequestAndUpdate)
{
	to_pending();
	// Cached flag 0 asks for high quality. The low-quality cache is sent anyway, but the machine
	// stays in Pending Request.
	afc_request(11, 0, 10); // only high quality would do: answered, still pending
	auto r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).status, 0u);
	EXPECT_EQ(ctx.state, POSRULE_STATE_PENDING_REQUEST);
	afc_request(12, 1, 10); // any cache: answered, back to Idle
	ASSERT_TRUE(take(afc_peer));
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	EXPECT_FALSE(cvx_usched_has_timer(sched, posrule_mad_notif_timer_cb, &ctx));

	to_pending();
	posrule_location fresh = make_location(10, 20, 3, 3, 1);
	ASSERT_EQ(posrule_update_location(0, &fresh), 1);
	// An update in Pending Request is pushed unasked with type 0x8000, and the machine returns to
	// Idle.
	EXPECT_EQ(raise(POSRULE_EV_LOCATION_UPDATE, 0), 0);
	r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).type, 0x8000);
	EXPECT_EQ(header_of(*r).length, 224);
	EXPECT_DOUBLE_EQ(location_of(*r).latitude, 10);
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	EXPECT_FALSE(cvx_usched_has_timer(sched, posrule_mad_notif_timer_cb, &ctx));

	// Idle: an update is pushed as well.
	EXPECT_EQ(raise(POSRULE_EV_LOCATION_UPDATE, 1), 0);
	r = take(afc_peer);
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).type, 0x8000);
}

TEST_F(Sm, CooldownRemembersOneAssociation)
{
	to_pending();
	EXPECT_EQ(md_requests(), 1); // the AFC request's, at 0 s
	// The request went out at 0 s and the window ended at 9 s, so this reaches 600 s, when the
	// 600-second cooldown has ended.
	cvx_usched_advance(sched, 600 * SEC - 9 * SEC);
	EXPECT_FALSE(ctx.flags & POSRULE_F_COOLDOWN);
	EXPECT_EQ(raise(POSRULE_EV_NEW_ASSOCIATION), 0); // at 600 s
	EXPECT_EQ(md_requests(), 1);
	uint16_t duration;
	std::memcpy(&duration, last_md.data() + 16, 2);
	// An association-triggered request carries the configured notification duration, not the AFC
	// request's.
	EXPECT_EQ(duration, 30); // posrule_mad_notif_duration's default
	cvx_usched_advance(sched, 100 * SEC);
	// At 700 s the cooldown restarted at 600 s is still running, so the association is only
	// flagged.
	EXPECT_EQ(raise(POSRULE_EV_NEW_ASSOCIATION), 0); // at 700 s: remembered
	EXPECT_TRUE(ctx.flags & POSRULE_F_ASSOC_WAITING);
	EXPECT_EQ(md_requests(), 0);
	// At 909 s (9 + 900) the periodic push falls inside the cooldown and sends nothing, as the
	// empty drain at 1200 s − 1 µs shows.
	cvx_usched_advance(sched, 500 * SEC - 1); // the MAD push at 909 s is held back too
	EXPECT_EQ(md_requests(), 0);
	cvx_usched_advance(sched, 1);
	// At 1200 s the cooldown ends, the one remembered association is sent, and a new cooldown
	// starts.
	EXPECT_EQ(md_requests(), 1); // at 1200 s
	EXPECT_FALSE(ctx.flags & POSRULE_F_ASSOC_WAITING);
	EXPECT_TRUE(ctx.flags & POSRULE_F_COOLDOWN);
}

TEST_F(Sm, RememberedAssociationIgnoredInIdle)
{
	to_pending();
	md_requests();
	EXPECT_EQ(raise(POSRULE_EV_NEW_ASSOCIATION), 0);
	EXPECT_TRUE(ctx.flags & POSRULE_F_ASSOC_WAITING);
	// The request goes back to Idle while the association is still waiting.
	afc_request(2, 1, 10);
	EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
	cvx_usched_advance(sched, 600 * SEC);
	EXPECT_EQ(md_requests(), 0);
	// In Idle the end of the cooldown sends nothing and clears every flag, including the waiting
	// one.
	EXPECT_EQ(ctx.flags, 0u);
}

TEST_F(Sm, IdleRequestIgnoresCooldown)
{
	to_pending();
	md_requests();
	afc_request(2, 1, 10); // back to Idle, cooldown still running
	const int64_t left = cvx_usched_timer_remaining(sched, posrule_notif_cooldown_timer_cb, &ctx);
	ASSERT_GT(left, 0);
	store_location(make_location(1, 2, 40, 40, 3));
	// In Idle, a request needing high quality goes to the mobile daemon despite the cooldown.
	afc_request(3, 0, 10);
	EXPECT_EQ(md_requests(), 1);
	// The clock did not move and the remaining time is unchanged, so the cooldown was not
	// restarted.
	EXPECT_EQ(cvx_usched_timer_remaining(sched, posrule_notif_cooldown_timer_cb, &ctx), left);
}

TEST_F(Sm, UnlistedPairsAreRefused)
{
	struct Row {
		uint32_t state, event;
	} rows[] = {
		{POSRULE_STATE_COLLECT, POSRULE_EV_MAD_PUSH_TIMEOUT},
		{POSRULE_STATE_COLLECT, POSRULE_EV_GNSS_PUSH_TIMEOUT},
		{POSRULE_STATE_IDLE, POSRULE_EV_AFCD_REQUEST_TIMEOUT},
		{POSRULE_STATE_IDLE, POSRULE_EV_MAD_PUSH_TIMEOUT},
		{POSRULE_STATE_PENDING_REQUEST, POSRULE_EV_AFCD_REQUEST_TIMEOUT},
		{POSRULE_STATE_IDLE, 6},
		{3, POSRULE_EV_AFCD_REQUEST},
	};
	for (const auto &r : rows) {
		ctx.state = r.state;
		ctx.flags = 0;
		// A pair missing from the table gives -5 and leaves state and flags as they were.
		EXPECT_EQ(raise(r.event), -5);
		EXPECT_EQ(ctx.state, r.state);
		EXPECT_EQ(ctx.flags, 0u);
	}
	ctx.state = POSRULE_STATE_COLLECT;
	// A new association during Collect is accepted and returns 0.
	EXPECT_EQ(raise(POSRULE_EV_NEW_ASSOCIATION), 0);
}

TEST_F(Sm, PushesInPendingRequest)
{
	to_pending();
	md_requests();
	// During the cooldown a push returns 0 but sends nothing.
	EXPECT_EQ(raise(POSRULE_EV_MAD_PUSH_TIMEOUT), 0); // cooldown: nothing sent
	EXPECT_EQ(md_requests(), 0);
	ctx.flags &= ~POSRULE_F_COOLDOWN;
	cvx_usched_remove_timer(sched, posrule_notif_cooldown_timer_cb, &ctx);
	EXPECT_EQ(raise(POSRULE_EV_MAD_PUSH_TIMEOUT), 0);
	EXPECT_EQ(md_requests(), 1);
	// Clears the flag again so that the next push reaches the send.
	ctx.flags &= ~POSRULE_F_COOLDOWN;
	close(md_peer);
	md_peer = -1;
	// With the daemon's end closed the send fails, and the push returns -3.
	EXPECT_EQ(raise(POSRULE_EV_MAD_PUSH_TIMEOUT), -3);
	EXPECT_EQ(raise(POSRULE_EV_GNSS_PUSH_TIMEOUT), 0); // no GNSS: nothing to do
}

TEST_F(Sm, MissingCollectTimerDoesNotStick)
{
	store_location(make_location(1, 2, 40, 40, 3));
	// The cooldown timer is added, the collect timer and the push timers fail.
	cvx_usched_inject_failure_after(sched, CVX_USCHED_OP_ADD_TIMER, 1, CVX_USCHED_E_NOMEM, 10);
	EXPECT_EQ(posrule_sm_handle_event(&ctx, [] {
		// Static, so the pointer returned from the lambda stays valid. The event is built directly
		// instead of passing through the socket callback.
		static posrule_event ev{};
		ev.id = POSRULE_EV_AFCD_REQUEST;
		ev.payload[0] = 1;
		uint16_t d = 10;
		std::memcpy(ev.payload + 2, &d, 2);
		return &ev;
	}()),
		  -10);
	// With no collect timer, the machine must not stay in Collect, where nothing would ever end
	// the window.
	EXPECT_NE(ctx.state, POSRULE_STATE_COLLECT);
	auto r = take(afc_peer);
	ASSERT_TRUE(r); // answered at once with the cache
	EXPECT_EQ(header_of(*r).status, 0u);
	// Turns the injected failure off again.
	cvx_usched_inject_failure(sched, CVX_USCHED_OP_ADD_TIMER, 0, 0);
	// The machine still serves requests.
	ctx.flags = 0;
	afc_request(5, 1, 10);
	EXPECT_TRUE(take(afc_peer));
}

TEST_F(Sm, MalformedAfcRequestsAreDropped)
{
	struct Row {
		const char *name;
		uint16_t type, length;
		size_t size;
		const char *message;
	} rows[] = {
		{"type 1", 1, 140, 156, "Unknown request type: 1\n"},
		{"short payload", 0, 139, 156, "Too small size of payload: 139\n"},
		{"few bytes", 0, 140, 10, "Too few bytes receieved. Got: 10\n"},
		{"length beyond data", 0, 140, 100, "Header length malformed. Got: 140\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		testing::internal::CaptureStdout();
		afc_request(77, 0, 10, r.type, r.length, r.size);
		EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(r.message));
		// Each malformed message is only logged: no answer, no state change, no request to the
		// mobile daemon, and its sequence number is not taken.
		EXPECT_FALSE(take(afc_peer));
		EXPECT_EQ(ctx.state, POSRULE_STATE_IDLE);
		EXPECT_NE(ctx.afc_seq, 77u);
		EXPECT_EQ(md_requests(), 0);
	}
	// The daemon closes: the connection is forgotten.
	ASSERT_EQ(posrule_sched_add_fd(sched, ctx.afc_fd, &ctx, posrule_afcd_cb), 0);
	const int fd = ctx.afc_fd;
	close(afc_peer);
	afc_peer = -1;
	// The closed peer makes the read return end of file, so the callback closes the socket and
	// forgets it.
	posrule_afcd_cb(sched, &ctx, fd);
	EXPECT_EQ(ctx.afc_fd, -1);
	EXPECT_FALSE(cvx_usched_has_fd(sched, fd));
	// With no AFC connection, a later response write fails with -1.
	EXPECT_EQ(posrule_socket_lp_write_resp(&ctx, "x", 1), -1);
}

class SmPhone : public Sm {
protected:
	void SetUp() override
	{
		Sm::SetUp();
		char tmpl[] = "/tmp/posrule-arp-XXXXXX";
		int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		close(fd);
		arp = tmpl;
		std::ofstream(arp) << "IP address HW type Flags HW address Mask Device\n"
				      "10.99.0.20 0x1 0x2 02:11:22:33:44:55 * br0\n";
		posrule_test_set_arp_path(arp.c_str());
		const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
		cvx_host_wl_add_station("wl1", mac, -70);
	}
	void TearDown() override
	{
		posrule_test_set_arp_path(nullptr);
		std::remove(arp.c_str());
		Sm::TearDown();
	}
	void notify(uint32_t seq, uint32_t status, const char *model, size_t size = 240, uint16_t length = 224)
	{
		// A whole notification, of which the first size bytes are sent.
		Bytes b(240, 0);
		// Type 0x8000 with status in the last field. A nonzero status marks a refused
		// notification.
		posrule_ipc_header h{0x8000, length, seq, 0, status};
		std::memcpy(b.data(), &h, sizeof h);
		posrule_md_payload p{};
		inet_pton(AF_INET, "10.99.0.20", &p.client_ipv4);
		std::snprintf(p.model, sizeof p.model, "%s", model);
		p.location = make_location(47.25, 8.5, 5, 4, 2);
		// The payload follows the 16-byte header. Cutting the vector to size then drops its end
		// for the short cases.
		std::memcpy(b.data() + 16, &p, sizeof p);
		b.resize(size);
		ASSERT_EQ(send(md_peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
		posrule_md_cb(sched, &ctx, ctx.md_fd);
	}
	std::string arp;
};

TEST_F(SmPhone, NotificationWidenedAndStored)
{
	ctx.md_seq = 5;
	notify(7, 0, "iPhone 15");
	// The expected sequence becomes the received one plus one, here 7 + 1 = 8, not the previous 5
	// + 1.
	EXPECT_EQ(ctx.md_seq, 8u);
	posrule_location stored;
	ASSERT_EQ(posrule_read_location(&stored), 0);
	const double d1 = posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 0, 1);
	const double d2 = posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 1, 1);
	// The iPhone margin is 10 on each axis, added with the -70 dBm distances at 5.5 GHz on top of
	// the reported 5, 4 and 2.
	EXPECT_NEAR(stored.major_axis, 5 + d1 + 10, 1e-6);
	EXPECT_NEAR(stored.minor_axis, 4 + d1 + 10, 1e-6);
	EXPECT_NEAR(stored.vertical_uncertainty, 2 + d2 + 10, 1e-6);
	EXPECT_DOUBLE_EQ(stored.latitude, 47.25);
	// The machine was in Idle, so the stored location is also pushed to the AFC daemon.
	auto r = take(afc_peer); // Idle: the new location is pushed
	ASSERT_TRUE(r);
	EXPECT_EQ(header_of(*r).type, 0x8000);
}

TEST_F(SmPhone, ShortNotificationReadsAsZeroBeyondItsEnd)
{
	// A daemon that leaves out the end of the payload: what it did not send
	// reads as zero, so the height and vertical uncertainty start at 0.
	const struct {
		size_t size;
		uint16_t length;
		double vertical;
	} rows[] = {
		{208, 192, 0}, // up to the minor axis
		{232, 216, 0}, // all but the vertical uncertainty
		{240, 200, 2}, // a header that counts less than was sent
	};
	// Only the vertical uncertainty is checked per row. The margin distance d2 does not depend on
	// the row.
	const double d2 = posrule_utils_rssi_to_distance(&rf, -70, 5500000000ull, 1, 1);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.size);
		// Clears the cache between rows, so each stored location comes from this notification
		// alone.
		posrule_nvram_set("posrule_latitude", ""); // no cached location
		ctx.md_seq = 5;
		notify(5, 0, "iPhone 15", r.size, r.length);
		// The notification's sequence 5 is accepted and the next expected becomes 6.
		EXPECT_EQ(ctx.md_seq, 6u);
		posrule_location stored;
		ASSERT_EQ(posrule_read_location(&stored), 0);
		// 208 bytes reach the minor axis and are enough to accept the notification. Later fields
		// not sent count as zero.
		EXPECT_DOUBLE_EQ(stored.latitude, 47.25);
		// When the header counts less than was sent, all 240 bytes are still used, so the vertical
		// uncertainty keeps its 2.
		EXPECT_NEAR(stored.vertical_uncertainty, r.vertical + d2 + 10, 1e-6);
		take(afc_peer);
	}
}

TEST_F(SmPhone, BadNotificationsAreDropped)
{
	ctx.md_seq = 5;
	const struct {
		uint32_t status;
		size_t size;
		uint16_t length;
		const char *model;
		const char *message;
	} rows[] = {
		{2, 240, 224, "iPhone", "Bad response from mobile daemon. Status 2\n"},
		{0, 100, 84, "iPhone", "Too few bytes received. Got: 100\n"},
		{0, 207, 191, "iPhone", "Too few bytes received. Got: 207\n"}, // no minor axis
		{0, 12, 0, "iPhone", "Too few bytes received. Got: 12\n"},
		{0, 200, 224, "iPhone", "Header length malformed. Got 224 expect 184\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.message);
		testing::internal::CaptureStdout();
		notify(5, r.status, r.model, r.size, r.length);
		EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(r.message));
		// A refused notification leaves the expected sequence unchanged and stores nothing, which
		// reads back as -12.
		EXPECT_EQ(ctx.md_seq, 5u);
		posrule_location l;
		EXPECT_EQ(posrule_read_location(&l), -12);
	}
	// An empty model: the sequence moves on, the notification is dropped.
	notify(5, 0, "");
	EXPECT_EQ(ctx.md_seq, 6u);
	posrule_location l;
	EXPECT_EQ(posrule_read_location(&l), -12);
	// The daemon goes away.
	ASSERT_EQ(posrule_sched_add_fd(sched, ctx.md_fd, &ctx, posrule_md_cb), 0);
	close(md_peer);
	md_peer = -1;
	// End of file from the closed peer makes the callback drop the connection.
	posrule_md_cb(sched, &ctx, ctx.md_fd);
	EXPECT_EQ(ctx.md_fd, -1);
}

class Eapd : public Sm {
protected:
	void SetUp() override
	{
		Sm::SetUp();
		// Binds a UDP socket on loopback to an ephemeral port, and getsockname gives the address
		// that sender targets.
		int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
		socklen_t len = sizeof to;
		getsockname(fd, reinterpret_cast<sockaddr *>(&to), &len);
		ctx.eapd_fd = fd;
		sender = socket(AF_INET, SOCK_DGRAM, 0);
	}
	void TearDown() override
	{
		close(sender);
		if (ctx.eapd_fd > 2)
			close(ctx.eapd_fd);
		Sm::TearDown();
	}
	void event(const char *ifname, uint32_t id, uint8_t last, size_t size = 74)
	{
		// A 74-byte message: the interface name in the first 16 bytes, the event id in network
		// order at offset 44 and the station MAC at offset 64. Shorter sizes leave all zeros.
		Bytes b(size, 0);
		if (size >= 74) {
			std::snprintf(reinterpret_cast<char *>(b.data()), 16, "%s", ifname);
			uint32_t be = htonl(id);
			std::memcpy(b.data() + 44, &be, 4);
			const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
			std::memcpy(b.data() + 64, mac, 6);
		}
		ASSERT_EQ(sendto(sender, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
			  static_cast<ssize_t>(b.size()));
		// Read by hand, since nothing polls the socket.
		posrule_eapd_cb(sched, &ctx, ctx.eapd_fd);
	}
	int sender = -1;
	sockaddr_in to{};
};

TEST_F(Eapd, AssociationList)
{
	event("wl0", 8, 1);
	event("wl0", 10, 1);
	// Events 8 and 10 each add an entry, even for the same MAC.
	EXPECT_EQ(ifc[0].assoc_count, 2);
	event("wl0", 12, 1);
	// Event 12 removes one entry.
	EXPECT_EQ(ifc[0].assoc_count, 1);
	event("wl0", 12, 1);
	EXPECT_EQ(ifc[0].assoc_count, 0);
	// Raises the message level so the warning about a missing MAC is printed.
	g_posrule_msglevel = POSRULE_MSG_ERR | POSRULE_MSG_WARN;
	testing::internal::CaptureStdout();
	event("wl0", 12, 1);
	// 73 bytes is one short of the 74 required and is refused as a bad length.
	event("wl0", 73, 1, 73);
	event("wl0", 99, 1);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("No MAC found for 02:00:00:00:00:01\n"));
	EXPECT_THAT(out, HasSubstr("Invalid length of message\n"));
	EXPECT_THAT(out, HasSubstr("Unknown event received: 99\n"));
	// An empty datagram is dropped; the socket stays.
	const int fd = ctx.eapd_fd;
	event("", 0, 0, 0);
	// An empty datagram is read and dropped, and the socket stays open.
	EXPECT_EQ(ctx.eapd_fd, fd);
	event("wl1", 8, 2);
	// The interface name picks the list: wl1 goes to ifc[1].
	EXPECT_EQ(ifc[1].assoc_count, 1);
}

TEST_F(Eapd, AssociationRaisesEventEvenOnUnknownInterface)
{
	to_pending();
	md_requests();
	// Ends the cooldown so that the association can reach the mobile daemon.
	ctx.flags &= ~POSRULE_F_COOLDOWN;
	cvx_usched_remove_timer(sched, posrule_notif_cooldown_timer_cb, &ctx);
	testing::internal::CaptureStdout();
	event("wl9", 8, 3);
	// The interface is unknown, so no list is updated, yet the new-association event is still
	// raised and a request is sent.
	EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Interface wl9 not found in list\n"));
	EXPECT_EQ(md_requests(), 1);
}

TEST_F(Eapd, AssociationListIsCapped)
{
	// Distinct MACs, 20 more than the cap. Entries past the cap are not added.
	for (int i = 0; i < POSRULE_ASSOC_MAX + 20; i++)
		event("wl0", 8, static_cast<uint8_t>(i));
	EXPECT_EQ(ifc[0].assoc_count, POSRULE_ASSOC_MAX);
}

unsigned g_sleeps = 0;
// Stands in for the sleep between connection attempts: it counts calls and returns at once.
unsigned count_sleep(unsigned) { return ++g_sleeps, 0; }

TEST_F(Sm, ConnectRetries)
{
	posrule_test_set_retry_sleep(count_sleep);
	md.family = 1;
	std::snprintf(md.path, sizeof md.path, "/tmp/posrule-test-nobody-%d", getpid());
	g_sleeps = 0;
	EXPECT_EQ(posrule_socket_md_try_connect(&ctx, 2), -1);
	// A retry count of 2 gives three attempts with a sleep between each pair.
	EXPECT_EQ(g_sleeps, 2u); // three attempts
	g_sleeps = 0;
	EXPECT_EQ(posrule_socket_md_try_connect(&ctx, 0), -1);
	// A retry count of 0 gives a single attempt and no sleep.
	EXPECT_EQ(g_sleeps, 0u);
}

std::string g_server_path;
bool g_file_intact = false;
// Runs as the sleep between server start attempts. It first records whether the 5-byte regular
// file is still there, then removes it so that the next attempt can bind.
unsigned clear_path(unsigned)
{
	struct stat st;
	g_file_intact = lstat(g_server_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 5;
	unlink(g_server_path.c_str());
	return 0;
}

TEST_F(Sm, ServerRemovesOnlyItsSocket)
{
	g_server_path = "/tmp/posrule-test-server-" + std::to_string(getpid());
	lp.family = 1;
	std::snprintf(lp.path, sizeof lp.path, "%s", g_server_path.c_str());
	// A regular file of 5 bytes sits where the socket is to be created.
	std::ofstream(g_server_path) << "keep\n";
	posrule_test_set_retry_sleep(clear_path);
	int fd = posrule_socket_try_start_server(&ctx);
	ASSERT_GT(fd, 2);
	// The first bind failed on the regular file, and the file was not removed to make room.
	EXPECT_TRUE(g_file_intact); // the first attempt left the regular file alone
	close(ctx.afc_fd);
	ctx.afc_fd = -1;
	ctx.server_fd = fd;
	// Closing the server also removes its socket file, shown by the failing lstat below.
	posrule_socket_close_server(&ctx);
	EXPECT_EQ(ctx.server_fd, -1);
	struct stat st;
	EXPECT_NE(lstat(g_server_path.c_str(), &st), 0); // its own socket file is removed

	// A second start over a stale socket file works.
	fd = posrule_socket_try_start_server(&ctx);
	ASSERT_GT(fd, 2);
	close(fd);
	// The previous socket was closed without removing its file. Starting again over that leftover
	// socket file still succeeds.
	fd = posrule_socket_try_start_server(&ctx);
	ASSERT_GT(fd, 2);
	ctx.server_fd = fd;
	posrule_socket_close_server(&ctx);
}

} // namespace
