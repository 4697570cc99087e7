#include "cm_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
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

// A regular file of the agent's user that no other user may write, with no
// name but this one: the agent makes its files in a folder of its own and
// renames them, so they have one; a second name is another user's link.
bool own_regular(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
	       st.st_nlink == 1;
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

// How often a new file tries to take its name from things that keep coming
// and going there (each try fails with a probability of 1/2 at most, see
// place_file); how many entries one write removes of what it took out
// of names (its own and what earlier writes left).
constexpr int kPlaceTries = 64;
constexpr size_t kRemoveBudget = 4096;
constexpr const char *kNewName = "new";
constexpr const char *kHoldName = "hold";

// renameat2's flag that refuses to replace an existing name.
constexpr unsigned kRenameNoReplace = 1u << 0;

int renameat2_flags(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
#ifdef SYS_renameat2
	return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
#else
	errno = ENOSYS;
	return -1;
#endif
}

int rename_exchange(int fromDir, const char *from, int toDir, const char *to)
{
	return renameat2_flags(fromDir, from, toDir, to, kRenameExchange);
}

// The files the agent placed, by name: only such a file is emptied when it
// leaves its name, so that a second name another user may hold of it
// (where the kernel lets users link others' files) shows nothing old.
struct FileId {
	dev_t dev;
	ino_t ino;
};
std::mutex g_placedLock;
std::map<std::string, FileId> g_placed;

bool placed_as(const std::string &path, const struct stat &st)
{
	std::lock_guard<std::mutex> g(g_placedLock);
	const auto it = g_placed.find(path);
	return it != g_placed.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
}

void set_placed(const std::string &path, const struct stat *st)
{
	std::lock_guard<std::mutex> g(g_placedLock);
	if (st)
		g_placed[path] = FileId{st->st_dev, st->st_ino};
	else
		g_placed.erase(path);
}

// Takes name out of dirFd (a folder of the agent's own, where the file has
// just been moved off its name) and empties it when it is the file the
// agent placed at path and still has a name elsewhere: only another user's
// link can be that name (fs.protected_hardlinks=0), and through it nothing
// old can come back. The agent's name goes before the names are counted on
// the open file: a file with no name left can never get one again (the
// kernel refuses to link it), so a link made at any moment through a
// descriptor another user keeps open is counted too. A file with no other
// name is left whole for whoever still reads it.
void empty_if_linked(int dirFd, const char *name, const std::string &path)
{
	const int fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return;
	Fd f(fd);
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !placed_as(path, st))
		return;
	const nlink_t mine = unlinkat(dirFd, name, 0) == 0 ? 0 : 1;
	if (fstat(fd, &st) == 0 && st.st_nlink > mine) {
		CM_LOG("%s had a second name, emptied\n", path.c_str());
		(void)!ftruncate(fd, 0);
	}
}

// Names of the folder fd (without "." and ".."), at most max of them.
std::vector<std::string> folder_names(int fd, size_t max)
{
	std::vector<std::string> names;
	const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (dup_fd < 0)
		return names;
	DIR *d = fdopendir(dup_fd);
	if (!d) {
		close(dup_fd);
		return names;
	}
	rewinddir(d);
	while (names.size() < max) {
		const struct dirent *e = readdir(d);
		if (!e)
			break;
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
			names.emplace_back(e->d_name);
	}
	closedir(d);
	return names;
}

// Moves name of dirFd into the folder toFd under a new name of the agent's.
bool move_into(int dirFd, const char *name, int toFd)
{
	static std::atomic<unsigned long> counter{0};
	for (int i = 0; i < 64; ++i) {
		const std::string to = "m" + std::to_string(counter++);
		if (renameat2_flags(dirFd, name, toFd, to.c_str(), kRenameNoReplace) == 0)
			return true;
		if (errno == EINVAL || errno == ENOSYS) {
			// Only the agent names things in its own folders.
			if (renameat(dirFd, name, toFd, to.c_str()) == 0)
				return true;
		}
		if (errno != EEXIST && errno != ENOTEMPTY)
			return false;
	}
	return false;
}

// Empties the agent's own folder rootFd without following links: files go
// at once; a folder is made the agent's own (owner and mode) before it is
// read, so its former owner can add nothing to it any more, not even
// through a descriptor kept open; its files go and its folders are moved up
// into rootFd, so that no tree is too deep to be taken apart. Each entry
// looked at costs one of *budget. True when rootFd is empty.
bool drain_folder(int rootFd, size_t *budget)
{
	for (;;) {
		const std::vector<std::string> top = folder_names(rootFd, std::min<size_t>(*budget, 256) + 1);
		if (top.empty())
			return true;
		for (const std::string &name : top) {
			if (*budget == 0)
				return false;
			--*budget;
			struct stat st;
			if (fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
				continue;
			if (!S_ISDIR(st.st_mode)) {
				if (unlinkat(rootFd, name.c_str(), 0) != 0 && errno != ENOENT)
					return false;
				continue;
			}
			if (unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) == 0)
				continue;
			const int fd = openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
			if (fd < 0)
				return false;
			Fd f(fd);
			if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0700) != 0)
				return false;
			for (const std::string &child : folder_names(fd, *budget)) {
				if (*budget == 0)
					return false;
				--*budget;
				if (fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
					continue;
				if (!S_ISDIR(st.st_mode)) {
					if (unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT)
						return false;
				} else if (unlinkat(fd, child.c_str(), AT_REMOVEDIR) != 0 &&
					   !move_into(fd, child.c_str(), rootFd)) {
					return false;
				}
			}
			if (unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST)
				return false;
		}
	}
}

// What the writes could not remove at once, one folder of the agent's own
// per shared folder (made exclusively, mode 0700, "<folder>/.cm_remains.
// XXXXXX"): each write moves its leftovers there and removes a share of
// them; the folder goes once it is empty.
class Remains {
public:
	// Removes up to *budget entries of what lies in parent's folder.
	void drain(const std::string &parent, size_t *budget)
	{
		std::lock_guard<std::mutex> g(lock_);
		const auto it = folders_.find(parent);
		if (it == folders_.end())
			return;
		if (drain_folder(it->second.fd, budget)) {
			unlinkat(AT_FDCWD, it->second.name.c_str(), AT_REMOVEDIR);
			close(it->second.fd);
			folders_.erase(it);
		}
	}
	// Moves the folder dirName (a folder of the agent's own in parent) in.
	bool take(const std::string &parent, const std::string &dirName)
	{
		std::lock_guard<std::mutex> g(lock_);
		auto it = folders_.find(parent);
		if (it == folders_.end()) {
			Folder f;
			f.name = parent + "/.cm_remains.XXXXXX";
			if (!mkdtemp(&f.name[0]))
				return false;
			f.fd = open(f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (f.fd < 0) {
				rmdir(f.name.c_str());
				return false;
			}
			it = folders_.emplace(parent, f).first;
		}
		return move_into(AT_FDCWD, dirName.c_str(), it->second.fd);
	}

private:
	struct Folder {
		std::string name;
		int fd = -1;
	};
	std::mutex lock_;
	std::map<std::string, Folder> folders_;
};

Remains g_remains;

std::string parent_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder of the agent's own beside path (path + ".XXXXXX", mode 0700,
// made exclusively): the new file is written there and what is taken out of
// the name goes there, where no other user can reach it. At the end what it
// holds is removed within the write's share; what is left goes to the
// shared folder's remains (above), and the folder itself always goes.
class PrivateDir {
public:
	explicit PrivateDir(const char *path) : path_(path), name_(std::string(path) + ".XXXXXX")
	{
		if (mkdtemp(&name_[0]))
			fd_ = open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		else
			name_.clear();
	}
	~PrivateDir()
	{
		if (fd_ < 0) {
			if (!name_.empty())
				rmdir(name_.c_str());
			return;
		}
		const std::string parent = parent_of(path_);
		size_t budget = kRemoveBudget;
		const bool empty = drain_folder(fd_, &budget);
		close(fd_);
		if (empty) {
			rmdir(name_.c_str());
		} else if (g_remains.take(parent, name_)) {
			CM_LOG("what was taken out of %s is too large to remove at once, removed later\n", path_.c_str());
		} else {
			CM_LOG("what was taken out of %s cannot be removed, left in %s\n", path_.c_str(), name_.c_str());
		}
		g_remains.drain(parent, &budget);
	}
	PrivateDir(const PrivateDir &) = delete;
	PrivateDir &operator=(const PrivateDir &) = delete;
	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }

private:
	std::string path_;
	std::string name_;
	int fd_ = -1;
};

// One unpredictable bit per call; the generator is seeded from the kernel's
// random source and lives in the agent's memory, where no other user can
// read it.
bool coin()
{
	static std::mutex lock;
	static std::mt19937 gen{std::random_device{}()};
	std::lock_guard<std::mutex> g(lock);
	return gen() & 1u;
}

// Puts the file dir/kNewName at path, whatever another user keeps putting
// there. Two single steps, and every state of the name is won by one of
// them:
//  - exchange (renameat2 RENAME_EXCHANGE): the new file takes the name from
//    whatever is there (the old file, a file, a link, a FIFO, a directory
//    full or empty), which lands in dir; it fails only when the name is
//    free;
//  - hold: an empty folder of the agent's own is renamed onto the name; this
//    succeeds when the name is free or holds an empty directory (which it
//    replaces). Once it stands there nobody but root can remove, rename or
//    replace it (/tmp is sticky, the folder is 0700 and cannot be filled),
//    so the exchange of the new file with it cannot fail.
// The exchange comes first, the hold when it found the name free: a mkdir/
// rmdir loop (or an empty directory moved in and out) only ever shows a
// free name or an empty directory, so the hold cannot fail against it.
// Only something that the hold cannot replace (a full directory, a file)
// coming and going between the two steps makes both miss; from then on each
// try draws one of the two steps at random. The other user cannot see the
// draw, and whatever lies at the name when the step runs, the drawn step
// wins with probability 1/2 at least: a write fails with a probability
// below 2^-kPlaceTries, whatever the other user's timing.
bool place_file(int dirFd, const char *path, bool *swappedDir)
{
	bool haveHold = false;
	*swappedDir = false;
	for (int i = 0; i <= kPlaceTries; ++i) {
		const bool tryExchange = i == 0 || coin();
		if (tryExchange) {
			if (rename_exchange(dirFd, kNewName, AT_FDCWD, path) == 0) {
				struct stat st;
				*swappedDir = fstatat(dirFd, kNewName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
					      S_ISDIR(st.st_mode);
				return true;
			}
			if (errno == EINVAL || errno == ENOSYS) // no exchange on this file system
				return renameat(dirFd, kNewName, AT_FDCWD, path) == 0;
			if (errno != ENOENT)
				return false;
			if (i > 0)
				continue;
		}
		if (!haveHold) {
			if (mkdirat(dirFd, kHoldName, 0700) != 0)
				return false;
			haveHold = true;
		}
		if (renameat(dirFd, kHoldName, AT_FDCWD, path) == 0) {
			// The agent's folder holds the name: nobody else can take it
			// away, and it is exchanged for the file.
			CM_LOG("%s is contested, taken with a folder of the agent's own\n", path);
			if (rename_exchange(dirFd, kNewName, AT_FDCWD, path) == 0)
				return true;
			const int err = errno;
			unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
			errno = err;
			return false;
		}
		if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR)
			return false;
	}
	errno = EAGAIN;
	return false;
}

} // namespace

bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	PrivateDir dir(path);
	if (!dir.ok())
		return false;
	struct stat made;
	{
		// The new file is made inside the agent's own folder: nobody else
		// can reach it there, whatever lies in the shared folder.
		Fd fd(openat(dir.fd(), kNewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd.get() < 0)
			return false;
		bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), data) && fsync(fd.get()) == 0 &&
			  fstat(fd.get(), &made) == 0;
		if (close(fd.release()) != 0)
			ok = false;
		if (!ok)
			return false;
	}
	bool swappedDir = false;
	if (!place_file(dir.fd(), path, &swappedDir)) {
		CM_LOG("%s cannot be replaced (%s)\n", path, std::strerror(errno));
		return false;
	}
	if (swappedDir)
		CM_LOG("%s was taken by a directory, swapped out\n", path);
	// The file that had the name before is emptied when it is one the
	// agent placed and someone else kept a name of it.
	empty_if_linked(dir.fd(), kNewName, path);
	set_placed(path, &made);
	return true;
}

bool cm_removeOwnFile(const char *path)
{
	if (!path || !*path)
		return false;
	// Moved off the name into a folder of the agent's own first: then no
	// second name can be made of it any more, and whether one exists is
	// known for sure.
	PrivateDir dir(path);
	if (!dir.ok()) {
		// No folder can be made (the file system is full): the file the
		// agent placed is taken off its name and emptied in place, as in
		// its folder (only root and its owner can move it in /tmp).
		empty_if_linked(AT_FDCWD, path, path);
		set_placed(path, nullptr);
		return unlink(path) == 0 || errno == ENOENT;
	}
	if (renameat(AT_FDCWD, path, dir.fd(), kNewName) != 0) {
		const bool gone = errno == ENOENT;
		set_placed(path, nullptr);
		return gone;
	}
	empty_if_linked(dir.fd(), kNewName, path);
	set_placed(path, nullptr);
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
	// It may be a file the agent placed there that another user made a
	// second name of: emptied, so that nothing old comes back through it.
	empty_if_linked(dir.fd(), kNewName, path);
	set_placed(path, nullptr);
	CM_LOG("%s was not the agent's own file, removed\n", path);
	return true;
}
