#include "cm_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cm_log.h"

namespace {

class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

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

// A regular file of the agent's user that no other user may write.
bool own_regular(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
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

} // namespace

bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	std::string tmpl = std::string(path) + ".XXXXXX";
	std::vector<char> name(tmpl.begin(), tmpl.end());
	name.push_back('\0');
	// mkostemp creates the file with O_EXCL and mode 0600: nobody else can
	// have it open, whatever lay in /tmp before.
	Fd fd(mkostemp(name.data(), O_CLOEXEC));
	if (fd.get() < 0)
		return false;
	bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), data);
	if (close(fd.release()) != 0)
		ok = false;
	if (!ok || rename(name.data(), path) != 0) {
		unlink(name.data());
		return false;
	}
	return true;
}

bool cm_readOwnFile(const char *path, size_t max, std::string *out)
{
	struct stat st;
	Fd fd(open_regular(path, &st));
	if (fd.get() < 0)
		return false;
	if (!own_regular(st)) {
		CM_LOG("%s is not the agent's own file, not read\n", path);
		return false;
	}
	return read_bounded(fd.get(), path, max, out);
}

bool cm_readOutsideFile(const char *path, size_t max, std::string *out)
{
	struct stat st;
	Fd fd(open_regular(path, &st));
	if (fd.get() < 0)
		return false;
	return read_bounded(fd.get(), path, max, out);
}

bool cm_isOwnFile(const char *path)
{
	struct stat st;
	return path && lstat(path, &st) == 0 && own_regular(st);
}

bool cm_makeRoomForOwnFile(const char *path)
{
	struct stat st;
	if (!path || !*path)
		return false;
	if (lstat(path, &st) != 0)
		return errno == ENOENT;
	if (own_regular(st))
		return true;
	if (!S_ISDIR(st.st_mode)) {
		// A link, a FIFO, a socket, a device or another user's file: the
		// name goes, whatever it points to stays untouched.
		if (unlink(path) != 0) {
			CM_LOG("%s is not the agent's own file and cannot be removed (%s)\n", path,
			       std::strerror(errno));
			return false;
		}
		CM_LOG("%s was not the agent's own file, removed\n", path);
		return true;
	}
	// A directory may hold anything: it is moved aside whole, over a fresh
	// empty directory of our own under a random name beside it.
	std::string tmpl = std::string(path) + ".aside.XXXXXX";
	std::vector<char> aside(tmpl.begin(), tmpl.end());
	aside.push_back('\0');
	if (!mkdtemp(aside.data())) {
		CM_LOG("%s is a directory and cannot be moved aside (%s)\n", path, std::strerror(errno));
		return false;
	}
	if (rename(path, aside.data()) != 0) {
		const int err = errno;
		rmdir(aside.data());
		CM_LOG("%s is a directory and cannot be moved aside (%s)\n", path, std::strerror(err));
		return false;
	}
	CM_LOG("%s was a directory, moved aside to %s\n", path, aside.data());
	return true;
}
