// Removing what was taken out of a name. What a write or a removal took
// out of a name is removed within a bound of work; another user's tree that
// is larger goes back to its owner; what is left of the agent's own waits
// in folders of the agent's own for the next writes.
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

std::atomic<size_t> g_mostWork{0};

// Takes name out of dirFd (a folder of the agent's own, where the file has
// just been moved off path). When it is the file the agent placed at path
// it is first struck off the record (linked back under the name later, it
// is nothing of the agent's), and emptied when it still has a name
// elsewhere: only another user's link can be that name
// (fs.protected_hardlinks=0). The agent's name goes before the names are
// counted on the open file: a file with no name left can never get one
// again (the kernel refuses to link it), so a link made at any moment
// through a descriptor another user keeps open is counted too. A file with
// no other name is left whole for whoever still reads it.
void remove_taken_file(int dirFd, const char *name, const std::string &path)
{
	struct stat st;
	if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (!S_ISREG(st.st_mode) || !placed_here(path, st)) {
		unlinkat(dirFd, name, 0);
		return;
	}
	record_drop(path, id_of(st));
	const int fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		unlinkat(dirFd, name, 0);
		return;
	}
	Fd f(fd);
	const nlink_t mine = unlinkat(dirFd, name, 0) == 0 ? 0 : 1;
	if (fstat(fd, &st) == 0 && st.st_nlink > mine) {
		CM_LOG("%s had a second name, emptied\n", path.c_str());
		(void)!ftruncate(fd, 0);
	}
}

namespace {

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

} // namespace

// Empties the agent's own folder rootFd without following links: files go
// at once; a folder is made the agent's own (owner and mode) before it is
// read, so its former owner can add nothing to it any more, not even
// through a descriptor kept open; its files go and its folders are moved up
// into rootFd, so that no tree is too deep to be taken apart. Each entry
// looked at costs one of *budget. True when rootFd is empty.
bool drain_folder(int rootFd, size_t *budget)
{
	for (;;) {
		if (*budget == 0)
			return folder_names(rootFd, 1).empty();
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

namespace {

// How deep a tree of another user's a write or removal takes apart (deeper
// trees go back to their owner).
constexpr size_t kTreeDepth = 16;

// Removes the tree name of dirFd (another user's folder, taken out of a
// name into a folder of the agent's own), depth first, without following
// links and without moving anything: at most *budget entries and
// kTreeDepth levels. True when it is gone; false when it is larger, deeper,
// or keeps being filled (its owner may hold a descriptor of a folder in it).
bool remove_tree(int dirFd, const char *name, size_t *budget)
{
	struct Level {
		DIR *dir;
		std::string name; // in the level above
	};
	std::vector<Level> stack;
	auto close_all = [&stack] {
		for (Level &l : stack)
			closedir(l.dir);
		stack.clear();
	};
	auto open_level = [&stack](int at, const std::string &n) {
		const int fd = openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return false;
		DIR *d = fdopendir(fd);
		if (!d) {
			close(fd);
			return false;
		}
		stack.push_back(Level{d, n});
		return true;
	};
	if (!open_level(dirFd, name))
		return false;
	while (!stack.empty()) {
		Level &top = stack.back();
		const int fd = dirfd(top.dir);
		errno = 0;
		const struct dirent *e = readdir(top.dir);
		if (!e) {
			if (errno != 0)
				break;
			const std::string n = top.name;
			closedir(top.dir);
			stack.pop_back();
			const int above = stack.empty() ? dirFd : dirfd(stack.back().dir);
			if (unlinkat(above, n.c_str(), AT_REMOVEDIR) != 0)
				break;
			continue;
		}
		if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
			continue;
		if (*budget == 0)
			break;
		--*budget;
		const std::string child = e->d_name;
		struct stat st;
		if (fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (!S_ISDIR(st.st_mode)) {
			if (unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT)
				break;
			continue;
		}
		if (unlinkat(fd, child.c_str(), AT_REMOVEDIR) == 0)
			continue;
		if (stack.size() >= kTreeDepth || !open_level(fd, child))
			break;
	}
	const bool gone = stack.empty();
	close_all();
	return gone;
}

// Gives name of dirFd (another user's tree too large to remove within a
// write's share) back to the shared folder of path, beside the name under
// a new name ("<path>.left.XXXXXX"): it stays its owner's, counted against
// what that user may hold, and the agent keeps nothing of it.
bool return_to_owner(int dirFd, const char *name, const std::string &path)
{
	static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	for (int i = 0; i < 16; ++i) {
		std::string to = path + ".left.";
		for (int k = 0; k < 6; ++k)
			to += kChars[draw() % (sizeof(kChars) - 1)];
		if (renameat2_flags(dirFd, name, AT_FDCWD, to.c_str(), kRenameNoReplace) == 0) {
			CM_LOG("what another user left at %s is too large to remove, left to its owner as %s\n",
			       path.c_str(), to.c_str());
			return true;
		}
		if (errno != EEXIST)
			return false;
	}
	return false;
}

} // namespace

// Removes dirFd/name, what was just taken out of path, within the share of
// work *budget: a file (emptied when it is the agent's and has a second
// name), a link, a FIFO, an empty folder at once; another user's tree as
// far as the share goes, and what is left of it goes back to its owner.
// Anything else stays in dirFd for the folder's own removal.
void remove_taken(int dirFd, const char *name, const std::string &path, size_t *budget)
{
	struct stat st;
	if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (!S_ISDIR(st.st_mode)) {
		if (S_ISREG(st.st_mode))
			remove_taken_file(dirFd, name, path);
		else
			unlinkat(dirFd, name, 0);
		return;
	}
	if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || st.st_uid == geteuid())
		return;
	if (!remove_tree(dirFd, name, budget))
		return_to_owner(dirFd, name, path);
}

namespace {

// What the writes could not remove at once: only folders of the agent's
// own user can be left (another user's tree goes back to its owner), in
// one folder of the agent's own per shared folder (made exclusively, mode
// 0700, "<folder>/.cm_remains.XXXXXX", named in the record so that a new
// start of the agent finds it): each write moves its leftovers there and
// removes a share of what lies in any of them; a folder goes once it is
// empty.
class Remains {
public:
	// Takes up the folders an earlier start left (once per start), before
	// this start's writes name folders of their own in the record.
	void adopt()
	{
		std::lock_guard<std::mutex> g(lock_);
		adopt_locked();
	}
	// Removes up to *budget entries of what lies in the folders.
	void drain(size_t *budget)
	{
		std::lock_guard<std::mutex> g(lock_);
		adopt_locked();
		bool changed = false;
		for (auto it = folders_.begin(); it != folders_.end() && *budget > 0;) {
			if (!drain_folder(it->fd, budget)) {
				++it;
				continue;
			}
			unlinkat(AT_FDCWD, it->name.c_str(), AT_REMOVEDIR);
			close(it->fd);
			it = folders_.erase(it);
			changed = true;
		}
		if (changed)
			save_locked();
	}
	// Moves the folder dirName (a folder of the agent's own in parent) in.
	bool take(const std::string &parent, const std::string &dirName)
	{
		std::lock_guard<std::mutex> g(lock_);
		adopt_locked();
		auto it = std::find_if(folders_.begin(), folders_.end(),
				       [&parent](const Folder &f) { return f.parent == parent; });
		if (it == folders_.end()) {
			Folder f;
			f.parent = parent;
			f.name = make_held_folder(parent + "/.cm_remains");
			if (f.name.empty())
				return false;
			f.fd = open(f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (f.fd < 0) {
				rmdir(f.name.c_str());
				record_drop_hold(f.name);
				return false;
			}
			folders_.push_back(f);
			it = std::prev(folders_.end());
			record_drop_hold(f.name);
			save_locked();
		}
		return move_into(AT_FDCWD, dirName.c_str(), it->fd);
	}
	void restart()
	{
		std::lock_guard<std::mutex> g(lock_);
		for (Folder &f : folders_)
			close(f.fd);
		folders_.clear();
		adopted_ = false;
	}

private:
	struct Folder {
		std::string parent, name;
		int fd = -1;
	};
	// The folders an earlier start of the agent left, from the record:
	// each still a folder of the agent's own.
	void adopt_locked()
	{
		if (adopted_)
			return;
		adopted_ = true;
		for (const std::string &name : record_remains()) {
			const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			struct stat st;
			if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077)) {
				if (fd >= 0)
					close(fd);
				continue;
			}
			CM_LOG("leftovers of an earlier start in %s, removed over the next writes\n", name.c_str());
			folders_.push_back(Folder{parent_of(name), name, fd});
		}
		adopt_held_locked();
		save_locked();
	}
	// The folders of writes an earlier start was killed in the middle of
	// (make_held_folder): each one still a folder of the agent's own joins
	// the leftovers. What the write had in it under kNewName is the new
	// file (never placed) or what it took out of the name: the agent's
	// file is struck off the record, and emptied when someone made a
	// second name of it, as a write that ends does.
	void adopt_held_locked()
	{
		for (const std::string &name : record_earlier_holds()) {
			record_drop_hold(name);
			if (std::any_of(folders_.begin(), folders_.end(),
					[&name](const Folder &f) { return f.name == name; }))
				continue;
			const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			struct stat st;
			if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) ||
			    name.size() <= 7) {
				if (fd >= 0)
					close(fd);
				continue;
			}
			remove_taken_file(fd, kNewName, name.substr(0, name.size() - 7));
			CM_LOG("%s was left by an earlier start in the middle of a write, removed over the next writes\n",
			       name.c_str());
			folders_.push_back(Folder{parent_of(name), name, fd});
		}
	}
	void save_locked()
	{
		std::vector<std::string> names;
		for (const Folder &f : folders_)
			names.push_back(f.name);
		record_set_remains(names);
	}
	std::mutex lock_;
	bool adopted_ = false;
	std::list<Folder> folders_;
};

Remains g_remains;

} // namespace

void remains_adopt()
{
	g_remains.adopt();
}

void remains_drain(size_t *budget)
{
	g_remains.drain(budget);
}

bool remains_take(const std::string &parent, const std::string &dirName)
{
	return g_remains.take(parent, dirName);
}

void remains_restart()
{
	g_remains.restart();
}

} // namespace cm_files_detail
