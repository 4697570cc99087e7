// Signals and the main loop's waits.
#include "cm_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "cm_context.h"

namespace {

// Signals only set these; the main loop does the work.
volatile sig_atomic_t g_termPending = 0;
volatile sig_atomic_t g_usr1Pending = 0;
int g_loopWake[2] = {-1, -1};

void cm_signalRecorder(int sig)
{
	const int saved = errno;
	// Processes forked by the agent inherit the handler; only the main
	// process acts on the signals.
	if (getpid() == cm_mainPid) {
		if (sig == SIGTERM)
			g_termPending = 1;
		else if (sig == SIGUSR1)
			g_usr1Pending = 1;
		if (g_loopWake[1] >= 0) {
			const char c = 1;
			ssize_t r = write(g_loopWake[1], &c, 1);
			(void)r;
		}
	}
	errno = saved;
}

// Sleeps up to ms, returning early when a signal is waiting for the loop.
void loop_sleep_ms(int ms)
{
	if (g_termPending || g_usr1Pending)
		return;
	if (g_loopWake[0] < 0) {
		usleep(static_cast<useconds_t>(ms) * 1000);
		return;
	}
	struct pollfd p = {g_loopWake[0], POLLIN, 0};
	poll(&p, 1, ms);
	char drain[16];
	while (read(g_loopWake[0], drain, sizeof(drain)) > 0) {
	}
}

} // namespace

bool cm_stopPending()
{
	return g_termPending != 0 || !cm_ctx.running.load();
}

void cm_loopSleepMs(int ms)
{
	loop_sleep_ms(ms);
}

bool cm_takeSignal(int sig)
{
	volatile sig_atomic_t *pending = sig == SIGTERM ? &g_termPending : sig == SIGUSR1 ? &g_usr1Pending : nullptr;
	if (!pending || !*pending)
		return false;
	*pending = 0;
	return true;
}

void cm_wakeMainLoop()
{
	if (g_loopWake[1] >= 0) {
		const char c = 1;
		ssize_t r = write(g_loopWake[1], &c, 1);
		(void)r;
	}
}

void cm_installSignals()
{
	if (g_loopWake[0] < 0 && pipe2(g_loopWake, O_CLOEXEC | O_NONBLOCK) < 0)
		g_loopWake[0] = g_loopWake[1] = -1;
	struct sigaction sa = {};
	sa.sa_handler = cm_signalRecorder;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGUSR1, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
}
