/*
 * Checks single-component file names, prepares and performs the cleanup of a forked child before
 * exec, and keeps exec-style argument vectors. max_fd_to_close runs in the parent before fork, so
 * child_reset needs only async-signal-safe calls. Argv points into its own strings, so a copy of
 * an Argv would still point at the original's texts.
 */
#include "common.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform {

bool plain_name(const char *name, size_t max)
{
	if (name == nullptr)
		return false;
	// Reading at most max + 1 bytes is enough to tell an overlong name apart.
	size_t len = ::strnlen(name, max + 1);
	if (len == 0 || len > max)
		return false;
	if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
		return false;
	return std::strchr(name, '/') == nullptr;
}

int max_fd_to_close()
{
	struct rlimit rl;
	long max = 1024;
	if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
		max = static_cast<long>(rl.rlim_cur);
	if (max > 65536)
		max = 65536;
	return static_cast<int>(max);
}

void child_reset(int from, int max_fd)
{
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	struct sigaction dfl;
	std::memset(&dfl, 0, sizeof dfl);
	dfl.sa_handler = SIG_DFL;
	for (int sig = 1; sig < NSIG; sig++) {
		if (sig != SIGKILL && sig != SIGSTOP)
			sigaction(sig, &dfl, nullptr);
	}
#ifdef SYS_close_range
	// One call closes `from` and every higher descriptor; the loop runs only if it fails.
	if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U) == 0)
		return;
#endif
	// Kernels before 5.9 have no close_range.
	for (int fd = from; fd < max_fd; fd++)
		::close(fd);
}

Argv::Argv(std::vector<std::string> args) : args_(std::move(args))
{
	for (auto &a : args_)
		ptrs_.push_back(&a[0]);
	ptrs_.push_back(nullptr);
}

} // namespace platform
