// A new file takes its name: written in a folder of the agent's own beside
// the name, then exchanged with whatever is there or moved onto the free
// name, in one step; and a name cleared of what is there.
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

namespace {

// How often a new file tries to take its name from things that keep
// coming and going there (each try fails with a probability of 1/2 at
// most, see place_file).
constexpr int kPlaceTries = 64;

// A folder of the agent's own beside path (path + ".XXXXXX", mode 0700,
// made exclusively): the new file is written there and what is taken out of
// the name goes there, where no other user can reach it. What was taken
// out is removed within the share of work of one write (kRemoveBudget),
// and so is a share of the leftovers of earlier writes; what is left of
// the agent's own goes to the leftovers, and the folder itself always goes.
class PrivateDir {
public:
	explicit PrivateDir(const char *path) : path_(path), name_((remains_adopt(), make_held_folder(path)))
	{
		if (!name_.empty())
			fd_ = open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
	~PrivateDir()
	{
		if (fd_ < 0) {
			if (!name_.empty()) {
				rmdir(name_.c_str());
				record_drop_hold(name_);
			}
			return;
		}
		const bool empty = drain_folder(fd_, &budget_);
		close(fd_);
		if (empty) {
			rmdir(name_.c_str());
			record_drop_hold(name_);
		} else if (remains_take(parent_of(path_), name_)) {
			CM_LOG("what was taken out of %s is too large to remove at once, removed later\n", path_.c_str());
			record_drop_hold(name_);
		} else {
			// Still named in the record: the next start takes it up.
			CM_LOG("what was taken out of %s cannot be removed, left in %s\n", path_.c_str(), name_.c_str());
		}
		remains_drain(&budget_);
		const size_t work = kRemoveBudget - budget_;
		size_t most = g_mostWork.load();
		while (work > most && !g_mostWork.compare_exchange_weak(most, work))
			;
	}
	PrivateDir(const PrivateDir &) = delete;
	PrivateDir &operator=(const PrivateDir &) = delete;
	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	// Removes what was taken out of the name (now name in this folder).
	void remove_taken_out(const char *name) { remove_taken(fd_, name, path_, &budget_); }

private:
	std::string path_;
	std::string name_;
	int fd_ = -1;
	size_t budget_ = kRemoveBudget;
};

// Puts the file dir/kNewName at path, whatever another user keeps putting
// there. Two single steps, and every state of the name is won by one of
// them:
//  - exchange (renameat2 RENAME_EXCHANGE): the new file takes the name from
//    whatever is there (the old file, a file, a link, a FIFO, a directory
//    full or empty), which lands in dir; it fails only when the name is
//    free;
//  - move (renameat2 RENAME_NOREPLACE): the new file takes the free name;
//    it fails only when something is there.
// The exchange comes first, the move when it found the name free: on a
// name nobody contests one of the two wins at once. When both missed,
// something keeps coming and going at the name, and each further try draws
// one of the two steps at random. The other user cannot see the draw, and
// whatever lies at the name when the step runs, the drawn step wins with
// probability 1/2: a write fails with a probability below 2^-kPlaceTries,
// whatever the other user's timing. No step ever puts anything but the
// new file at the name.
bool place_file(int dirFd, const char *path)
{
	for (int i = 0; i <= kPlaceTries; ++i) {
		const bool exchange = i == 0 || (i > 1 && (draw() & 1u));
		if (exchange) {
			if (renameat2_flags(dirFd, kNewName, AT_FDCWD, path, kRenameExchange) == 0)
				return true;
			if (errno == EINVAL || errno == ENOSYS) // no exchange on this file system
				return renameat(dirFd, kNewName, AT_FDCWD, path) == 0;
			if (errno != ENOENT)
				return false;
		} else {
			if (renameat2_flags(dirFd, kNewName, AT_FDCWD, path, kRenameNoReplace) == 0)
				return true;
			if (errno == EINVAL || errno == ENOSYS)
				return renameat(dirFd, kNewName, AT_FDCWD, path) == 0;
			if (errno != EEXIST)
				return false;
		}
		if (i == 1)
			CM_LOG("%s is contested, taken at a random step\n", path);
	}
	errno = EAGAIN;
	return false;
}

} // namespace

// Writes path whole; *made is the new file as placed.
bool write_placed(const char *path, const std::string &data, mode_t mode)
{
	PrivateDir dir(path);
	if (!dir.ok())
		return false;
	FileId made;
	{
		// The new file is made inside the agent's own folder: nobody else
		// can reach it there, whatever lies in the shared folder.
		Fd fd(openat(dir.fd(), kNewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (fd.get() < 0)
			return false;
		struct stat st;
		bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), data) && fsync(fd.get()) == 0 &&
			  fstat(fd.get(), &st) == 0;
		if (close(fd.release()) != 0)
			ok = false;
		if (!ok)
			return false;
		made = id_of(st);
	}
	// Recorded before it takes the name: whenever the agent stops, the
	// file at the name is known as its own.
	record_add(path, made);
	if (!place_file(dir.fd(), path)) {
		const int err = errno;
		record_drop(path, made);
		CM_LOG("%s cannot be replaced (%s)\n", path, std::strerror(err));
		errno = err;
		return false;
	}
	struct stat st;
	if (fstatat(dir.fd(), kNewName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
		CM_LOG("%s was taken by a directory, swapped out\n", path);
	// What had the name goes; the agent's old file is emptied when someone
	// else kept a name of it.
	dir.remove_taken_out(kNewName);
	return true;
}

} // namespace cm_files_detail

using namespace cm_files_detail;

bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	if (!write_placed(path, data, mode))
		return false;
	forget_kept(path);
	return true;
}

bool cm_removeOwnFile(const char *path)
{
	if (!path || !*path)
		return false;
	forget_kept(path);
	// Moved off the name into a folder of the agent's own first: then no
	// second name can be made of it any more, and whether one exists is
	// known for sure.
	PrivateDir dir(path);
	if (!dir.ok()) {
		// No folder can be made (the file system is full): the file the
		// agent placed is taken off its name and emptied in place, as in
		// its folder (only root and its owner can move it in /tmp).
		remove_taken_file(AT_FDCWD, path, path);
		record_forget(path);
		struct stat st;
		return lstat(path, &st) != 0 && errno == ENOENT;
	}
	if (renameat(AT_FDCWD, path, dir.fd(), kNewName) != 0) {
		const bool gone = errno == ENOENT;
		record_forget(path);
		return gone;
	}
	dir.remove_taken_out(kNewName);
	record_forget(path);
	return true;
}

bool cm_makeRoomForOwnFile(const char *path)
{
	struct stat st;
	if (!path || !*path)
		return false;
	if (lstat(path, &st) != 0)
		return errno == ENOENT;
	if (placed_here(path, st))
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
	dir.remove_taken_out(kNewName);
	record_forget(path);
	CM_LOG("%s was not the agent's own file, removed\n", path);
	return true;
}
