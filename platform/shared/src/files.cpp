// File utilities and the node's named locks.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "shared.h"

namespace {

const char kLockDir[] = "/tmp/.locks";

} // namespace

extern "C" {

int file_lock(const char *name)
{
	if (!platform::plain_name(name, 200)) {
		errno = EINVAL;
		return -1;
	}
	if (!platform::make_dir(kLockDir, 0755))
		return -1;
	std::string path = std::string(kLockDir) + "/" + name;
	platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
	if (!fd.ok())
		return -1;
	while (::flock(fd.get(), LOCK_EX) != 0) {
		if (errno != EINTR)
			return -1;
	}
	return fd.release();
}

void file_unlock(int handle)
{
	if (handle < 0)
		return;
	::flock(handle, LOCK_UN);
	::close(handle);
}

int f_exists(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

int check_if_file_exist(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int check_if_dir_exist(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int f_read_string(const char *path, char *buffer, int size)
{
	if (path == nullptr || buffer == nullptr || size <= 0) {
		errno = EINVAL;
		return -1;
	}
	buffer[0] = '\0';
	platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
	if (!fd.ok())
		return -1;
	size_t want = static_cast<size_t>(size) - 1;
	size_t got = 0;
	while (got < want) {
		ssize_t n = ::read(fd.get(), buffer + got, want - got);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			buffer[0] = '\0';
			return -1;
		}
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	buffer[got] = '\0';
	return static_cast<int>(got);
}

int f_write_string(const char *path, const char *text, unsigned flags, unsigned cmode)
{
	if (path == nullptr || path[0] == '\0' || text == nullptr) {
		errno = EINVAL;
		return -1;
	}
	std::string data(text);
	if (flags & FW_NEWLINE)
		data += '\n';
	if (data.size() > 0x7fffffffu) {
		errno = EFBIG;
		return -1;
	}
	const int count = static_cast<int>(data.size());

	if (flags & FW_APPEND) {
		platform::Fd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
				       cmode != 0 ? static_cast<mode_t>(cmode) : 0644));
		if (!fd.ok() || !platform::write_all(fd.get(), data.data(), data.size()))
			return -1;
		return count;
	}

	mode_t mode = 0644;
	struct stat st;
	if (cmode != 0)
		mode = static_cast<mode_t>(cmode) & 07777;
	else if (::stat(path, &st) == 0)
		mode = st.st_mode & 07777;

	static std::atomic<uint32_t> counter{0};
	char suffix[64];
	std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%" PRIu32, static_cast<long>(::getpid()),
		      counter.fetch_add(1));
	std::string tmp = std::string(path) + suffix;
	platform::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	if (!fd.ok())
		return -1;
	bool ok = platform::write_all(fd.get(), data.data(), data.size()) &&
		  ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
	if (ok)
		ok = ::close(fd.release()) == 0;
	if (ok && ::rename(tmp.c_str(), path) == 0)
		return count;
	int saved = errno;
	::unlink(tmp.c_str());
	errno = saved;
	return -1;
}

} // extern "C"
