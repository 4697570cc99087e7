// Requests to the service controller. The stand-in journals each request
// and runs the hook program a test attached to an action, if any.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "rc.h"
#include "shared.h"

namespace {

const char kRcDir[] = "/tmp/.rc";
const char kJournal[] = "/tmp/.rc/journal";
const char kHooks[] = "/tmp/.rc/hooks/";

int64_t now_ms()
{
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool valid_action(const std::string &a)
{
	if (a.empty() || a.size() > 128 || a[0] == '.')
		return false;
	for (char c : a) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			  c == '_' || c == '.' || c == ':' || c == '-';
		if (!ok)
			return false;
	}
	return true;
}

std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t\r\n");
	if (b == std::string::npos)
		return std::string();
	size_t e = s.find_last_not_of(" \t\r\n");
	return s.substr(b, e - b + 1);
}

// The hooks to run for a request, in the order of its actions.
std::vector<std::unique_ptr<platform::Argv>> hooks_for(const char *actions)
{
	std::vector<std::unique_ptr<platform::Argv>> hooks;
	std::string all(actions);
	size_t pos = 0;
	while (pos <= all.size()) {
		size_t end = all.find(';', pos);
		if (end == std::string::npos)
			end = all.size();
		std::string action = trim(all.substr(pos, end - pos));
		pos = end + 1;
		// "name arg ...": the first word names the service, the others
		// are its arguments; every word must be a plain one.
		std::vector<std::string> words;
		size_t w = 0;
		while ((w = action.find_first_not_of(" \t", w)) != std::string::npos) {
			size_t e = action.find_first_of(" \t", w);
			words.push_back(action.substr(w, e == std::string::npos ? std::string::npos : e - w));
			w = e;
		}
		bool ok = !words.empty() && words.size() <= 8;
		for (const std::string &word : words)
			ok = ok && valid_action(word);
		if (!ok)
			continue;
		std::string hook = kHooks + words[0];
		struct stat st;
		if (::stat(hook.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    ::access(hook.c_str(), X_OK) == 0) {
			std::vector<std::string> argv{hook};
			argv.insert(argv.end(), words.begin(), words.end());
			hooks.push_back(std::make_unique<platform::Argv>(argv));
		}
	}
	return hooks;
}

// Runs the hooks one after the other in a grandchild (so no zombie is left
// behind when the caller does not wait). With wait_ms >= 0 it waits that
// long (0: without limit) for them to finish.
int run_hooks(std::vector<std::unique_ptr<platform::Argv>> &hooks, int wait_ms, bool wait)
{
	int pfd[2];
	if (::pipe2(pfd, O_CLOEXEC) != 0)
		return -1;
	platform::Fd rd(pfd[0]), wr(pfd[1]);
	const int max_fd = platform::max_fd_to_close();
	std::vector<char *const *> argvs;
	for (auto &h : hooks)
		argvs.push_back(h->get());

	pid_t mid = ::fork();
	if (mid < 0)
		return -1;
	if (mid == 0) {
		// Only async-signal-safe calls in both children.
		pid_t runner = ::fork();
		if (runner != 0)
			::_exit(runner < 0 ? 1 : 0);
		// The runner keeps the pipe's write end as descriptor 3, so the
		// caller sees the end of the pipe when the last hook is done.
		int keep = wr.get();
		if (keep != 3) {
			if (::dup2(keep, 3) < 0)
				::_exit(1);
		}
		platform::child_reset(4, max_fd);
		for (char *const *argv : argvs) {
			pid_t pid = ::fork();
			if (pid == 0) {
				platform::child_reset(3, max_fd);
				::execv(argv[0], argv);
				::_exit(127);
			}
			if (pid > 0) {
				int st;
				while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
				}
			}
		}
		::_exit(0);
	}
	wr.reset();
	int st;
	while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
	}
	if (!wait)
		return 0;
	// The limit counts from here, however often a signal breaks the wait.
	const int64_t deadline = now_ms() + wait_ms;
	struct pollfd p = {rd.get(), POLLIN, 0};
	for (;;) {
		int timeout = -1;
		if (wait_ms > 0) {
			int64_t left = deadline - now_ms();
			timeout = left > 0 ? static_cast<int>(left) : 0;
		}
		int r = ::poll(&p, 1, timeout);
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		if (r < 0)
			return -1;
		char buf[64];
		ssize_t n = ::read(rd.get(), buf, sizeof buf);
		if (n == 0)
			return 0; // every hook has finished
		if (n < 0 && errno != EINTR && errno != EAGAIN)
			return -1;
	}
}

int request(const char *call, const char *actions, bool wait, int wait_ms)
{
	if (actions == nullptr) {
		errno = EINVAL;
		return -1;
	}
	std::string line = std::string(call) + " ";
	for (const char *p = actions; *p != '\0'; p++) {
		if (*p == '\n')
			line += "\\n";
		else if (*p == '\\')
			line += "\\\\";
		else
			line += *p;
	}
	line += '\n';
	if (!platform::make_dir(kRcDir, 0755) || !platform::append_file(kJournal, line, 0644))
		return -1;
	auto hooks = hooks_for(actions);
	if (hooks.empty())
		return 0;
	return run_hooks(hooks, wait_ms, wait);
}

} // namespace

namespace platform {

const int kRcWait1minMs = 60 * 1000;

int rc_request_and_wait(const char *call, const char *actions, int limit_ms)
{
	return request(call, actions, true, limit_ms);
}

} // namespace platform

extern "C" {

int notify_rc(const char *actions)
{
	return request("notify_rc", actions, false, 0);
}

int notify_rc_and_wait(const char *actions)
{
	return request("notify_rc_and_wait", actions, true, 0);
}

int notify_rc_and_wait_1min(const char *actions)
{
	return platform::rc_request_and_wait("notify_rc_and_wait_1min", actions,
					     platform::kRcWait1minMs);
}

} // extern "C"
