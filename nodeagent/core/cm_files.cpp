// The system calls the rules of the file helper share, and its test hooks.
#include "cm_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "cm_files_int.h"
#include "cm_log.h"

namespace cm_files_detail {

bool write_all(int fd, const std::string &data)
{
	size_t off = 0;
	while (off < data.size()) {
		const ssize_t n = write(fd, data.data() + off, data.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		off += static_cast<size_t>(n);
	}
	return true;
}

// Opens path for reading without following a link and without blocking on
// a FIFO or a device; -1 when it cannot be opened or is no regular file.
int open_regular(const char *path, struct stat *st)
{
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return -1;
	Fd f(fd);
	if (fstat(fd, st) < 0 || !S_ISREG(st->st_mode)) {
		CM_LOG("%s is not a regular file, not read\n", path);
		return -1;
	}
	return f.release();
}

bool read_bounded(int fd, const char *path, size_t max, std::string *out)
{
	out->clear();
	char buf[4096];
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		if (out->size() + static_cast<size_t>(n) > max) {
			CM_LOG("%s is larger than %zu bytes, not read\n", path, max);
			out->clear();
			return false;
		}
		out->append(buf, static_cast<size_t>(n));
	}
}

int renameat2_flags(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
#ifdef SYS_renameat2
	return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
#else
	errno = ENOSYS;
	return -1;
#endif
}

// One unpredictable number per call; the generator is seeded from the
// kernel's random source and lives in the agent's memory, where no other
// user can read it.
uint32_t draw()
{
	static std::mutex lock;
	static std::mt19937 gen{std::random_device{}()};
	std::lock_guard<std::mutex> g(lock);
	return gen();
}

std::string parent_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace cm_files_detail

using namespace cm_files_detail;

void cm_filesRestartForTest()
{
	kept_restart();
	remains_restart();
	record_restart();
}

size_t cm_filesMostWorkForTest()
{
	return g_mostWork.exchange(0);
}
