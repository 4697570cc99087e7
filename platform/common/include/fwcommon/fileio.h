// Descriptor and file helpers of the platform stand-ins (settings store and
// shared library): an owned descriptor, exclusive file locks, whole reads and
// writes, atomic replacement and folder creation. On failure a helper
// returns false (or an empty Fd) with errno set by the call that failed.
#ifndef PLATFORM_COMMON_FILEIO_H
#define PLATFORM_COMMON_FILEIO_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace fwcommon {

// An owned descriptor. Closing it keeps errno.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept
	{
		if (this != &o) {
			reset();
			fd_ = o.release();
		}
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;

	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	explicit operator bool() const { return ok(); }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	// Closes the descriptor held (if any) and takes fd instead.
	void reset(int fd = -1);

private:
	int fd_ = -1;
};

// Opens (creating with mode) path read-write with O_CLOEXEC and
// extra_flags added, and takes an exclusive flock on it, waiting for it.
// An empty Fd on error.
Fd lock_file(const std::string &path, mode_t mode, int extra_flags = 0);

// An exclusive flock on a file (created 0600), held for the object's life.
class FileLock {
public:
	explicit FileLock(const std::string &path) : fd_(lock_file(path, 0600)) {}
	bool held() const { return fd_.ok(); }

private:
	Fd fd_;
};

// Reads an open descriptor to its end; false on error or when the content
// exceeds max bytes (errno EFBIG).
bool read_all(int fd, std::string &out, off_t max);
// Writes all of data; false on error.
bool write_all(int fd, const char *data, size_t len);
// Appends text to a file in one open (O_APPEND), creating it with mode.
bool append_file(const std::string &path, const std::string &text, mode_t mode);
// Replaces path with text: a temporary file in the same folder (created
// 0600), written, given mode, synced, then renamed over path. Nothing is
// left behind on failure.
bool replace_file(const std::string &path, const std::string &text, mode_t mode);
// mkdir that accepts an existing folder (ENOTDIR when path is something
// else).
bool make_dir(const std::string &path, mode_t mode);

} // namespace fwcommon

#endif
