/*
 * Implements the fileio.h helpers with raw POSIX calls, retrying each read, write and flock that a
 * signal interrupts (EINTR). Fd closes a descriptor on every early return without touching errno,
 * so when a helper returns false, errno still comes from the call that failed.
 */
#include "fwcommon/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace fwcommon {

void Fd::reset(int fd)
{
	if (fd_ >= 0) {
		int saved = errno;
		::close(fd_);
		errno = saved;
	}
	fd_ = fd;
}

Fd lock_file(const std::string &path, mode_t mode, int extra_flags)
{
	Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | extra_flags, mode));
	if (!fd.ok())
		return fd;
	// When flock fails, an empty Fd is returned; the local one closes as it goes out of scope, and
	// its reset keeps flock's errno.
	while (::flock(fd.get(), LOCK_EX) != 0) {
		if (errno != EINTR)
			return Fd();
	}
	return fd;
}

bool read_all(int fd, std::string &out, off_t max)
{
	out.clear();
	char buf[16384];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0)
			return true;
		// The limit is checked before appending: a 40000-byte file passes with max 40000, but with
		// max 39999 the chunk that crosses the limit fails.
		if (static_cast<off_t>(out.size()) + n > max) {
			errno = EFBIG;
			return false;
		}
		out.append(buf, static_cast<size_t>(n));
	}
}

bool write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = ::write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += n;
		len -= static_cast<size_t>(n);
	}
	return true;
}

bool append_file(const std::string &path, const std::string &text, mode_t mode)
{
	Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
	if (!fd.ok())
		return false;
	return write_all(fd.get(), text.data(), text.size());
}

bool replace_file(const std::string &path, const std::string &text, mode_t mode)
{
	// The pid and the counter give each call its own temporary name, and O_EXCL fails on a clash
	// rather than sharing a file.
	static std::atomic<uint32_t> counter{0};
	char suffix[64];
	std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%" PRIu32, static_cast<long>(::getpid()),
		      counter.fetch_add(1));
	std::string tmp = path + suffix;
	Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	if (!fd.ok())
		return false;
	// fchmod sets the exact mode, whatever the umask; fsync runs before the rename so the data is
	// on disk before the name points at it.
	bool ok = write_all(fd.get(), text.data(), text.size()) && ::fchmod(fd.get(), mode) == 0 &&
		  ::fsync(fd.get()) == 0;
	if (ok)
		ok = ::close(fd.release()) == 0;
	if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
		return true;
	int saved = errno;
	::unlink(tmp.c_str());
	errno = saved;
	return false;
}

bool make_dir(const std::string &path, mode_t mode)
{
	if (::mkdir(path.c_str(), mode) == 0)
		return true;
	if (errno != EEXIST)
		return false;
	struct stat st;
	if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		return true;
	errno = ENOTDIR;
	return false;
}

} // namespace fwcommon
