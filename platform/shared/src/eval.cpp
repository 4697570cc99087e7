// Running programs from an argument vector, never through a shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "shared.h"

namespace {

bool executable_file(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	       ::access(path.c_str(), X_OK) == 0;
}

// The file argv[0] names: as given when it holds '/', else the first
// executable of that name in PATH. Empty when there is none.
std::string resolve(const char *name)
{
	// A name holding '/' is taken as given, relative to the working directory, without any PATH
	// search.
	if (std::strchr(name, '/') != nullptr)
		return executable_file(name) ? std::string(name) : std::string();
	const char *env = std::getenv("PATH");
	std::string path = env != nullptr && env[0] != '\0' ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
	size_t pos = 0;
	for (;;) {
		size_t end = path.find(':', pos);
		std::string dir = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
		// An empty PATH entry, as in "a::b", stands for the current directory.
		if (dir.empty())
			dir = ".";
		std::string candidate = dir + "/" + name;
		if (executable_file(candidate))
			return candidate;
		if (end == std::string::npos)
			return std::string();
		pos = end + 1;
	}
}

int64_t now_ms()
{
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int status_of(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	// For example, a child killed by signal 9 reports 137.
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

} // namespace

// Returns the exit status, or 128 plus the signal, or -1 with errno set. With ppid given it
// returns 0 at once and leaves the reaping to the caller; a nonzero timeout in seconds kills the
// child when it runs out.
extern "C" int _eval(char *const argv[], const char *path, int timeout, pid_t *ppid)
{
	if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || timeout < 0) {
		errno = EINVAL;
		return -1;
	}
	std::string program = resolve(argv[0]);
	if (program.empty()) {
		errno = ENOENT;
		return -1;
	}
	platform::Fd out;
	if (path != nullptr && path[0] != '\0') {
		int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC;
		const char *file = path;
		// ">>file" appends, while ">file" or a bare "file" truncates. The file is opened before
		// fork, so an open failure comes back without a child.
		if (std::strncmp(path, ">>", 2) == 0) {
			flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
			file = path + 2;
		} else if (path[0] == '>') {
			file = path + 1;
		}
		out = platform::Fd(::open(file, flags, 0644));
		if (!out.ok())
			return -1;
	}
	// This is read before fork, because getrlimit is not a call the child may make.
	int max_fd = platform::max_fd_to_close();

	pid_t pid = ::fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		// Only async-signal-safe calls from here to exec.
		if (out.ok() && ::dup2(out.get(), STDOUT_FILENO) < 0)
			::_exit(127);
		// Only descriptors 0, 1 and 2 survive into the new program.
		platform::child_reset(3, max_fd);
		::execv(program.c_str(), argv);
		::_exit(127);
	}
	// Closing the parent's copy leaves the output file open only in the child.
	out.reset();
	if (ppid != nullptr) {
		*ppid = pid;
		return 0;
	}

	int status = 0;
	if (timeout == 0) {
		while (::waitpid(pid, &status, 0) < 0) {
			if (errno != EINTR)
				return -1;
		}
		return status_of(status);
	}
	// The deadline uses monotonic time, so a clock change cannot move it.
	const int64_t deadline = now_ms() + static_cast<int64_t>(timeout) * 1000;
	for (;;) {
		pid_t r = ::waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status_of(status);
		if (r < 0 && errno != EINTR)
			return -1;
		if (now_ms() >= deadline)
			break;
		// Polling every 10 ms means the kill comes at most about that long after the deadline.
		struct timespec pause = {0, 10 * 1000 * 1000};
		::nanosleep(&pause, nullptr);
	}
	::kill(pid, SIGKILL);
	// The killed child is reaped so no zombie is left behind before ETIMEDOUT is reported.
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	errno = ETIMEDOUT;
	return -1;
}
