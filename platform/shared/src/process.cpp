// Finding and signalling processes by pid file and by name.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "shared.h"

namespace {

constexpr size_t kCommMax = 15; // the kernel keeps 15 bytes of a name

struct DirCloser {
	void operator()(DIR *d) const { ::closedir(d); }
};

// The name as /proc/<pid>/comm shows it.
std::string comm_of(const char *name)
{
	const char *base = std::strrchr(name, '/');
	std::string s = base != nullptr ? base + 1 : name;
	if (s.size() > kCommMax)
		s.resize(kCommMax);
	return s;
}

// Every process whose comm is name (ids as the caller's PID namespace shows
// them: only that namespace's processes are visible).
std::vector<pid_t> find_by_name(const char *name)
{
	std::vector<pid_t> found;
	if (name == nullptr || name[0] == '\0')
		return found;
	std::string want = comm_of(name);
	if (want.empty())
		return found;
	std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
	if (!dir)
		return found;
	while (struct dirent *e = ::readdir(dir.get())) {
		char *end = nullptr;
		long pid = std::strtol(e->d_name, &end, 10);
		if (end == e->d_name || *end != '\0' || pid <= 0)
			continue;
		char path[64];
		std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
		char comm[64];
		int n = f_read_string(path, comm, sizeof comm);
		if (n <= 0)
			continue;
		std::string c(comm, static_cast<size_t>(n));
		if (!c.empty() && c.back() == '\n')
			c.pop_back();
		if (c == want)
			found.push_back(static_cast<pid_t>(pid));
	}
	return found;
}

} // namespace

extern "C" {

int kill_pidfile_s(const char *path, int sig)
{
	char buf[32];
	if (path == nullptr || f_read_string(path, buf, sizeof buf) <= 0) {
		errno = ENOENT;
		return -1;
	}
	const char *p = buf;
	while (*p == ' ' || *p == '\t')
		p++;
	char *end = nullptr;
	errno = 0;
	long pid = std::strtol(p, &end, 10);
	if (end == p || errno != 0)
		pid = 0;
	while (end != nullptr && (*end == '\n' || *end == ' ' || *end == '\t' || *end == '\r'))
		end++;
	// 0 and negative ids would signal process groups or every process, 1
	// is init: a damaged or planted pid file must not reach those.
	if (pid <= 1 || end == nullptr || *end != '\0' || pid != static_cast<pid_t>(pid)) {
		errno = EINVAL;
		return -1;
	}
	return ::kill(static_cast<pid_t>(pid), sig);
}

int pids(const char *name)
{
	return find_by_name(name).empty() ? 0 : 1;
}

int killall(const char *name, int sig)
{
	const pid_t self = ::getpid();
	int signalled = 0;
	for (pid_t pid : find_by_name(name)) {
		if (pid != self && ::kill(pid, sig) == 0)
			signalled++;
	}
	if (signalled == 0) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}

} // extern "C"
