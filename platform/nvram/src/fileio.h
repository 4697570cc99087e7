// Small file helpers of the settings store.
#ifndef PLATFORM_NVRAM_FILEIO_H
#define PLATFORM_NVRAM_FILEIO_H

#include <sys/types.h>

#include <string>

namespace nvram {

// An owned descriptor.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept {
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
	int release() {
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset();

private:
	int fd_ = -1;
};

// An exclusive flock on a file, held for the object's life.
class FileLock {
public:
	explicit FileLock(const std::string &path);
	bool held() const { return fd_.ok(); }

private:
	Fd fd_;
};

// Reads an open descriptor to its end; false on error or when the content
// exceeds max bytes.
bool read_all(int fd, std::string &out, off_t max);
// Writes all of text; false on error.
bool write_all(int fd, const char *data, size_t len);
// Replaces path with text: a temporary file in the same folder, written,
// synced, given mode, then renamed over path. false (errno set) on error.
bool replace_file(const std::string &path, const std::string &text, mode_t mode);
// mkdir that accepts an existing folder.
bool make_dir(const std::string &path, mode_t mode);

} // namespace nvram

#endif
