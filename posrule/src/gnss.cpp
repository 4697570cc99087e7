// GNSS client: asks the GNSS daemon for positioning over its control pipe
// and assembles fixes from the NMEA sentences of its output pipe.
#include "gnss.h"

#include "log.h"
#include "nmea.h"
#include "testing.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char CTRL_PIPE[] = "/data/gps/ctrlpipe";
const char NMEA_PIPE[] = "/data/gps/nmeaout";
const char CMD_START[] = "$pglirm,req_pos,test\n";
const char CMD_STOP[] = "$pglirm,stop,test\n";

// The one request of the library; idle when callback is null.
struct gnss_request {
	posrule_gnss_cb callback = nullptr;
	posrule_ctx *user = nullptr;
	cvx_usched *sched = nullptr;
	int fd = -1;
	bool watching = false;
	nmea_line_reader reader;
	nmea_fix fix;
};

gnss_request g_req;
// Where the daemon's pipes are (tests and fuzzing put them elsewhere).
const char *g_ctrl_pipe = CTRL_PIPE;
const char *g_nmea_pipe = NMEA_PIPE;

void gnss_reset()
{
	if (g_req.fd >= 0)
		close(g_req.fd);
	g_req.callback = nullptr;
	g_req.user = nullptr;
	g_req.sched = nullptr;
	g_req.fd = -1;
	g_req.watching = false;
	g_req.reader.reset();
	g_req.fix = nmea_fix{};
}

// Writes to a pipe whose reader may have gone: a broken pipe must come back
// as EPIPE, never as a SIGPIPE that ends the host.
ssize_t write_nosigpipe(int fd, const void *buf, size_t len)
{
	sigset_t pipe_set, old, pending;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	sigpending(&pending);
	const bool was_pending = sigismember(&pending, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
	ssize_t n = write(fd, buf, len);
	const int err = errno;
	if (n < 0 && err == EPIPE && !was_pending) {
		struct timespec zero = {0, 0};
		while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
		}
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	errno = err;
	return n;
}

void gnss_timer_cb(cvx_usched *sched, void *ctx);
void gnss_fd_cb(cvx_usched *sched, void *request, int fd);

void handle_sentence(const char *s, size_t len)
{
	nmea_parse_sentence(&g_req.fix, s, len);
	if (g_req.fix.flags != NMEA_FIX_COMPLETE)
		return;
	posrule_location fix = g_req.fix.fix;
	fix.major_axis *= 3.5;
	fix.minor_axis *= 3.5;
	fix.vertical_uncertainty *= 4.25;
	g_req.fix = nmea_fix{};
	if (g_req.callback)
		g_req.callback(g_req.user, &fix);
}

void stop_watching(cvx_usched *sched)
{
	if (!g_req.watching)
		return;
	g_req.watching = false;
	int rc = cvx_usched_remove_fd_schedule(sched, g_req.fd);
	if (rc != CVX_USCHED_OK)
		PR_ERR("Unable to remove timer for gnss: %s\n", cvx_usched_strerror(rc));
}

void gnss_fd_cb(cvx_usched *sched, void *request, int fd)
{
	auto *req = static_cast<gnss_request *>(request);
	if (!req->callback || fd != req->fd)
		return;
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return;
	if (n <= 0) {
		// End of file (the daemon closed its end) or an error: take the last
		// unterminated sentence and stop watching; the timer still ends the
		// request.
		PR_ERR("getline len=-1\n");
		req->reader.finish(handle_sentence);
		stop_watching(sched);
		return;
	}
	req->reader.feed(buf, static_cast<size_t>(n), handle_sentence);
}

void gnss_timer_cb(cvx_usched *sched, void *ctx)
{
	send_gpsd_req(CMD_STOP, sizeof CMD_STOP - 1);
	stop_watching(sched);
	gnss_reset(); // an incomplete fix is dropped
}

} // namespace

int send_gpsd_req(const char *command, size_t length)
{
	// Non-blocking: a control pipe nobody reads fails at once (ENXIO)
	// instead of holding up the scheduler thread.
	int fd = open(g_ctrl_pipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		PR_ERR("cannot open pipe_fn %s to send %s\n", g_ctrl_pipe, command);
		return -1;
	}
	ssize_t n = write_nosigpipe(fd, command, length);
	close(fd);
	if (n != static_cast<ssize_t>(length)) {
		PR_ERR("cannot write pipe_fn %s to send %s\n", g_ctrl_pipe, command);
		return -1;
	}
	return 0;
}

extern "C" int gnss_loc_req(uint32_t duration, posrule_gnss_cb callback, posrule_ctx *ctx)
{
	if (g_req.callback) {
		PR_ERR("still in progress\n");
		return -1;
	}
	if (!callback || !ctx)
		return -1;
	if (send_gpsd_req(CMD_START, sizeof CMD_START - 1) != 0) {
		PR_ERR("start_req failed\n");
		return -1;
	}
	int fd = open(g_nmea_pipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		PR_ERR("cannot open %s\n", g_nmea_pipe);
		return -1;
	}
	g_req.fd = fd;
	g_req.sched = ctx->sched;
	int rc = posrule_sched_add_fd(ctx->sched, fd, &g_req, gnss_fd_cb);
	if (rc != POSRULE_OK) {
		PR_ERR("Unable to add fd for gnss: %s\n", cvx_usched_strerror(rc));
		gnss_reset();
		return -1;
	}
	g_req.watching = true;
	rc = posrule_sched_add_timers(ctx->sched, ctx, static_cast<uint64_t>(duration) * 1000000u, gnss_timer_cb, 0);
	if (rc != POSRULE_OK) {
		PR_ERR("Unable to add timer for gnss: %s\n", cvx_usched_strerror(rc));
		int rrc = cvx_usched_remove_fd_schedule(ctx->sched, fd);
		if (rrc != CVX_USCHED_OK)
			PR_ERR("Unable to remove fd for gnss: %s\n", cvx_usched_strerror(rrc));
		gnss_reset();
		return -1;
	}
	g_req.callback = callback;
	g_req.user = ctx;
	return 0;
}

int gnss_request_running(void) { return g_req.callback != nullptr; }

void posrule_test_set_gnss_pipes(const char *ctrl, const char *nmea)
{
	g_ctrl_pipe = ctrl ? ctrl : CTRL_PIPE;
	g_nmea_pipe = nmea ? nmea : NMEA_PIPE;
}
