#include "cm_files.h"

#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "cm_log.h"

namespace {

// renameat2's flag that swaps two names in one step (Linux 3.15).
constexpr unsigned kRenameExchange = 1u << 1;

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

// How often a new file tries to take its name from a directory that keeps
// coming and going; what is removed of a thing swapped out of the name.
constexpr int kPlaceTries = 32;
constexpr size_t kRemoveMaxEntries = 65536;
constexpr int kRemoveMaxDepth = 32;
constexpr const char *kNewName = "new";

int rename_exchange(int fromDir, const char *from, int toDir, const char *to)
{
#ifdef SYS_renameat2
	return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, kRenameExchange));
#else
	errno = ENOSYS;
	return -1;
#endif
}

// Removes the entry name of the folder dirFd without following links. A
// directory is made the agent's own (owner and mode) before it is read, so
// its former owner can add nothing to it any more, not even through a
// descriptor kept open; then its entries go, depth first. At most *budget
// entries and kRemoveMaxDepth levels: false when that was not enough.
bool remove_entry(int dirFd, const char *name, int depth, size_t *budget)
{
	if (*budget == 0)
		return false;
	--*budget;
	struct stat st;
	if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT;
	if (!S_ISDIR(st.st_mode))
		return unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
	if (depth >= kRemoveMaxDepth)
		return false;
	const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0700) != 0) {
		close(fd);
		return false;
	}
	DIR *d = fdopendir(fd);
	if (!d) {
		close(fd);
		return false;
	}
	std::vector<std::string> names;
	bool ok = true;
	while (const struct dirent *e = readdir(d)) {
		if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
			continue;
		if (names.size() >= *budget) {
			ok = false;
			break;
		}
		names.emplace_back(e->d_name);
	}
	for (const std::string &n : names)
		if (ok)
			ok = remove_entry(dirfd(d), n.c_str(), depth + 1, budget);
	closedir(d);
	return ok && (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// A folder of the agent's own beside path (path + ".XXXXXX", mode 0700,
// made exclusively): the new file is written there and what is taken out of
// the name goes there, where no other user can reach it. Removed at the
// end, unless something swapped into it could not be removed (logged).
class PrivateDir {
public:
	explicit PrivateDir(const char *path) : name_(std::string(path) + ".XXXXXX")
	{
		if (mkdtemp(&name_[0]))
			fd_ = open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		else
			name_.clear();
	}
	~PrivateDir()
	{
		if (fd_ >= 0) {
			unlinkat(fd_, kNewName, 0);
			close(fd_);
		}
		if (!name_.empty() && !kept_)
			rmdir(name_.c_str());
	}
	PrivateDir(const PrivateDir &) = delete;
	PrivateDir &operator=(const PrivateDir &) = delete;
	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	// Removes what was swapped in under kNewName.
	void removeSwapped()
	{
		size_t budget = kRemoveMaxEntries;
		if (!remove_entry(fd_, kNewName, 0, &budget)) {
			kept_ = true;
			CM_LOG("what was swapped out of the name is too large to remove, left in %s\n", name_.c_str());
		}
	}

private:
	std::string name_;
	int fd_ = -1;
	bool kept_ = false;
};

} // namespace

bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	PrivateDir dir(path);
	if (!dir.ok())
		return false;
	{
		// The new file is made inside the agent's own folder: nobody else
		// can reach it there, whatever lies in the shared folder.
		Fd fd(openat(dir.fd(), kNewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd.get() < 0)
			return false;
		bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), data) && fsync(fd.get()) == 0;
		if (close(fd.release()) != 0)
			ok = false;
		if (!ok)
			return false;
	}
	// A rename replaces a link, a FIFO or another user's file at the name
	// in one step (root may, in a sticky folder too); only a directory
	// stands in its way. That one is exchanged with the new file, also in
	// one step, so the name is never free for another user to take, and
	// what was there lands in the agent's folder, out of its owner's
	// reach, to be removed. A directory that vanishes between the two is
	// met by the next rename; the tries are bounded.
	for (int i = 0; i < kPlaceTries; ++i) {
		if (renameat(dir.fd(), kNewName, AT_FDCWD, path) == 0)
			return true;
		if (errno != EISDIR)
			break;
		if (rename_exchange(dir.fd(), kNewName, AT_FDCWD, path) == 0) {
			CM_LOG("%s was taken by a directory, swapped out\n", path);
			dir.removeSwapped();
			return true;
		}
		if (errno != ENOENT)
			break;
	}
	CM_LOG("%s cannot be replaced (%s)\n", path, std::strerror(errno));
	return false;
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
	// Whatever lies there (a directory, a link, a FIFO, another user's
	// file) is moved into the agent's own folder in one step and removed
	// there: what a link points to stays untouched.
	PrivateDir dir(path);
	if (!dir.ok() || renameat(AT_FDCWD, path, dir.fd(), kNewName) != 0) {
		if (errno == ENOENT)
			return true;
		CM_LOG("%s is not the agent's own file and cannot be removed (%s)\n", path, std::strerror(errno));
		return false;
	}
	CM_LOG("%s was not the agent's own file, removed\n", path);
	dir.removeSwapped();
	return true;
}
