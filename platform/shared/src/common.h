// Helpers shared by the sources of the platform library.
#ifndef PLATFORM_SHARED_COMMON_H
#define PLATFORM_SHARED_COMMON_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// An owned descriptor.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(Fd &&o) noexcept : fd_(o.release()) {}
	Fd &operator=(Fd &&o) noexcept;
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset();

private:
	int fd_ = -1;
};

bool write_all(int fd, const char *data, size_t len);
// Appends text to a file in one write (O_APPEND), creating it with mode.
bool append_file(const std::string &path, const std::string &text, mode_t mode);
// mkdir that accepts an existing folder.
bool make_dir(const std::string &path, mode_t mode);
// A plain file name: not empty, not "." or "..", no '/', at most max bytes.
bool plain_name(const char *name, size_t max);

// Prepared in the parent, used between fork and exec (where only
// async-signal-safe calls are allowed): the highest descriptor to close.
int max_fd_to_close();
// In a forked child: empty signal mask, default actions, and every
// descriptor from `from` up closed. Async-signal-safe.
void child_reset(int from, int max_fd);

// An argument vector that owns its texts.
class Argv {
public:
	explicit Argv(std::vector<std::string> args);
	char *const *get() { return ptrs_.data(); }
	const char *path() const { return args_.empty() ? nullptr : args_[0].c_str(); }

private:
	std::vector<std::string> args_;
	std::vector<char *> ptrs_;
};

} // namespace platform

#endif
