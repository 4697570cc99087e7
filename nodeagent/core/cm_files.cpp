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

#include "cm_log.h"

namespace {

// renameat2's flags: swap two names in one step (Linux 3.15); refuse to
// replace an existing name.
constexpr unsigned kRenameExchange = 1u << 1;
constexpr unsigned kRenameNoReplace = 1u << 0;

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

int renameat2_flags(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
#ifdef SYS_renameat2
	return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
#else
	errno = ENOSYS;
	return -1;
#endif
}

// One unpredictable number per call; the generator is seeded from the
// kernel's random source and lives in the agent's memory, where no other
// user can read it.
uint32_t draw()
{
	static std::mutex lock;
	static std::mt19937 gen{std::random_device{}()};
	std::lock_guard<std::mutex> g(lock);
	return gen();
}

std::string parent_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// The record of the files the agent placed.

// A file as the agent saw it when it placed it. The agent never writes into
// a file it placed: size and modification time stay as they were until the
// file is emptied on its way out, and tell this file from any later one
// that might get the same inode number.
struct FileId {
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = 0;
	int64_t mtimeNs = 0;
	bool operator==(const FileId &o) const
	{
		return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
	}
};

FileId id_of(const struct stat &st)
{
	FileId id;
	id.dev = st.st_dev;
	id.ino = st.st_ino;
	id.size = st.st_size;
	id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
	return id;
}

// A regular file of the agent's user that no other user may write.
bool owned_regular(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// How many paths the record holds (the agent's files are a few dozen; the
// roaming reports add one per station being steered): past that the path
// placed longest ago is forgotten and its file no longer read. How many
// files one path may have in the record at once: the one at the name and
// those of writes under way.
constexpr size_t kRecordPaths = 512;
constexpr size_t kIdsPerPath = 4;
constexpr size_t kRecordLine = 4200;
// How many folders of writes under way the record names at once (one per
// write running on a thread of the agent's; past that, the oldest is no
// longer named).
constexpr size_t kHoldsMax = 64;

// The files placed, by path, and the folders holding leftovers, kept in
// memory and in CM_FILES_RECORD_DIR/placed, a folder of the agent's own
// (mode 0700) in root's /var/run, rewritten whole (a new file renamed over
// it) at each change: a new start of the agent reads it back. The file of
// a write is recorded before it takes its name and the file it took the
// name from is struck off once it has left, so that at every moment,
// whenever the agent stops, the file at the name is in the record.
class Record {
public:
	bool trusts(const std::string &path, const struct stat &st)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		const auto it = paths_.find(path);
		if (it == paths_.end())
			return false;
		const FileId id = id_of(st);
		return std::find(it->second.ids.begin(), it->second.ids.end(), id) != it->second.ids.end();
	}
	// A new file of path, about to take its name.
	void add(const std::string &path, const FileId &id)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		Entry &e = paths_[path];
		e.order = ++order_;
		e.ids.push_back(id);
		if (e.ids.size() > kIdsPerPath)
			e.ids.erase(e.ids.begin());
		if (paths_.size() > kRecordPaths) {
			auto oldest = paths_.begin();
			for (auto i = paths_.begin(); i != paths_.end(); ++i)
				if (i->second.order < oldest->second.order)
					oldest = i;
			CM_LOG("more than %zu files placed, %s is no longer known as the agent's\n", kRecordPaths,
			       oldest->first.c_str());
			paths_.erase(oldest);
		}
		save_locked();
	}
	// The file id of path has left its name (or never took it).
	void drop(const std::string &path, const FileId &id)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		const auto it = paths_.find(path);
		if (it == paths_.end())
			return;
		auto &ids = it->second.ids;
		const auto at = std::find(ids.begin(), ids.end(), id);
		if (at == ids.end())
			return;
		ids.erase(at);
		if (ids.empty())
			paths_.erase(it);
		save_locked();
	}
	// Nothing of path is the agent's any more.
	void forget(const std::string &path)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		if (paths_.erase(path))
			save_locked();
	}
	void set_remains(const std::vector<std::string> &names)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		if (names == remains_)
			return;
		remains_ = names;
		save_locked();
	}
	std::vector<std::string> remains()
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		return remains_;
	}
	// A folder of the agent's own about to be made (see make_held_folder):
	// named in the record before it exists, so that a start after the
	// agent was killed in the middle of a write finds it. Struck off once
	// it is gone or among the leftovers, with the next change written.
	// Those of earlier starts are taken up before (Remains::adopt) and
	// never pushed out here.
	void add_hold(const std::string &name)
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		if (holds_.size() >= kHoldsMax) {
			const auto mine = std::find_if(holds_.begin(), holds_.end(), [this](const std::string &h) {
				return std::find(earlierHolds_.begin(), earlierHolds_.end(), h) == earlierHolds_.end();
			});
			if (mine != holds_.end())
				holds_.erase(mine);
		}
		holds_.push_back(name);
		save_locked();
	}
	void drop_hold(const std::string &name)
	{
		std::lock_guard<std::mutex> g(lock_);
		const auto at = std::find(holds_.begin(), holds_.end(), name);
		if (at != holds_.end())
			holds_.erase(at);
		const auto earlier = std::find(earlierHolds_.begin(), earlierHolds_.end(), name);
		if (earlier != earlierHolds_.end())
			earlierHolds_.erase(earlier);
	}
	// The folders an earlier start named by add_hold and never struck off:
	// it was killed while they were in use.
	std::vector<std::string> earlier_holds()
	{
		std::lock_guard<std::mutex> g(lock_);
		load_locked();
		return earlierHolds_;
	}
	void restart()
	{
		std::lock_guard<std::mutex> g(lock_);
		paths_.clear();
		remains_.clear();
		holds_.clear();
		earlierHolds_.clear();
		loaded_ = false;
		if (dirFd_ >= 0)
			close(dirFd_);
		dirFd_ = -1;
	}

private:
	struct Entry {
		uint64_t order = 0;
		std::vector<FileId> ids;
	};

	// The record's folder, made when missing; -1 (logged once) when the
	// name holds anything but a folder of the agent's own.
	int folder_locked()
	{
		if (dirFd_ >= 0)
			return dirFd_;
		if (mkdir(CM_FILES_RECORD_DIR, 0700) != 0 && errno != EEXIST) {
			warn_locked("cannot be made");
			return -1;
		}
		const int fd = open(CM_FILES_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077)) {
			if (fd >= 0)
				close(fd);
			warn_locked("is not the agent's own folder");
			return -1;
		}
		dirFd_ = fd;
		return dirFd_;
	}
	void warn_locked(const char *what)
	{
		if (!warned_)
			CM_LOG("%s %s: the files placed are known only until the agent stops\n", CM_FILES_RECORD_DIR,
			       what);
		warned_ = true;
	}
	void load_locked()
	{
		if (loaded_)
			return;
		loaded_ = true;
		const int dir = folder_locked();
		if (dir < 0)
			return;
		const int fd = openat(dir, "placed", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return;
		Fd f(fd);
		struct stat st;
		std::string text;
		if (fstat(fd, &st) != 0 || !owned_regular(st) ||
		    !read_bounded(fd, "record", (kRecordPaths * (kIdsPerPath + 1) + kHoldsMax) * kRecordLine, &text))
			return;
		std::istringstream in(text);
		std::string line;
		while (std::getline(in, line)) {
			if (line.size() > 2 && line.compare(0, 2, "R ") == 0) {
				remains_.push_back(line.substr(2));
				continue;
			}
			if (line.size() > 2 && line.compare(0, 2, "H ") == 0) {
				// Every one (the record's size is bounded): a start taken
				// up by no write leaves them all to the next.
				holds_.push_back(line.substr(2));
				earlierHolds_.push_back(line.substr(2));
				continue;
			}
			unsigned long long dev = 0, ino = 0, order = 0;
			long long size = 0, mtime = 0;
			int used = 0;
			if (std::sscanf(line.c_str(), "F %llu %llu %llu %lld %lld %n", &order, &dev, &ino, &size, &mtime,
					&used) != 5 ||
			    used <= 0 || static_cast<size_t>(used) >= line.size() || line[static_cast<size_t>(used)] != '/')
				continue;
			FileId id;
			id.dev = static_cast<dev_t>(dev);
			id.ino = static_cast<ino_t>(ino);
			id.size = static_cast<off_t>(size);
			id.mtimeNs = mtime;
			Entry &e = paths_[line.substr(static_cast<size_t>(used))];
			e.order = order;
			order_ = std::max<uint64_t>(order_, order);
			if (e.ids.size() < kIdsPerPath)
				e.ids.push_back(id);
		}
	}
	void save_locked()
	{
		const int dir = folder_locked();
		if (dir < 0)
			return;
		std::string text;
		char head[128];
		for (const auto &p : paths_) {
			if (p.first.find('\n') != std::string::npos)
				continue;
			for (const FileId &id : p.second.ids) {
				std::snprintf(head, sizeof(head), "F %" PRIu64 " %llu %llu %lld %lld ", p.second.order,
					      static_cast<unsigned long long>(id.dev), static_cast<unsigned long long>(id.ino),
					      static_cast<long long>(id.size), static_cast<long long>(id.mtimeNs));
				text += head + p.first + "\n";
			}
		}
		for (const std::string &r : remains_)
			text += "R " + r + "\n";
		for (const std::string &h : holds_)
			if (h.find('\n') == std::string::npos)
				text += "H " + h + "\n";
		bool ok = false;
		{
			Fd fd(openat(dir, "placed.new", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
			ok = fd.get() >= 0 && write_all(fd.get(), text) && close(fd.release()) == 0;
		}
		if (!ok || renameat(dir, "placed.new", dir, "placed") != 0) {
			if (!saveFailed_)
				CM_LOG("the record of the files placed cannot be written (%s)\n", std::strerror(errno));
			saveFailed_ = true;
			return;
		}
		saveFailed_ = false;
	}

	std::mutex lock_;
	bool loaded_ = false, warned_ = false, saveFailed_ = false;
	int dirFd_ = -1;
	uint64_t order_ = 0;
	std::map<std::string, Entry> paths_;
	std::vector<std::string> remains_;
	std::vector<std::string> holds_, earlierHolds_;
};

Record g_record;

// Makes a folder of the agent's own (mode 0700, made exclusively) named
// prefix + "." + six random characters, named in the record before it is
// made; "" when none can be made. The caller strikes it off the record
// (g_record.drop_hold) once it is gone or among the leftovers.
std::string make_held_folder(const std::string &prefix)
{
	static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	for (int i = 0; i < 16; ++i) {
		std::string name = prefix + ".";
		for (int k = 0; k < 6; ++k)
			name += kChars[draw() % (sizeof(kChars) - 1)];
		g_record.add_hold(name);
		if (mkdir(name.c_str(), 0700) == 0)
			return name;
		const int err = errno;
		g_record.drop_hold(name);
		if (err != EEXIST) {
			errno = err;
			return "";
		}
	}
	errno = EEXIST;
	return "";
}

// True when st (of a file opened at path) is the file the agent placed.
bool placed_here(const std::string &path, const struct stat &st)
{
	return owned_regular(st) && g_record.trusts(path, st);
}

// ---------------------------------------------------------------------------
// Data kept in memory in place of a file that cannot be written.

constexpr size_t kKeptMax = 1024 * 1024;

struct Kept {
	std::string data;
	mode_t mode = 0600;
};
std::mutex g_keptLock;
std::map<std::string, Kept> g_kept;

void forget_kept(const std::string &path)
{
	std::lock_guard<std::mutex> g(g_keptLock);
	g_kept.erase(path);
}

// ---------------------------------------------------------------------------
// Removing what was taken out of a name.

// How many entries one write or removal looks at of what it took out of
// the name and of the leftovers of earlier ones; how deep a tree of
// another user's it takes apart (deeper trees go back to their owner).
constexpr size_t kRemoveBudget = 1024;
constexpr size_t kTreeDepth = 16;
// How often a new file tries to take its name from things that keep
// coming and going there (each try fails with a probability of 1/2 at
// most, see place_file).
constexpr int kPlaceTries = 64;
constexpr const char *kNewName = "new";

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
	g_record.drop(path, id_of(st));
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
				g_record.drop_hold(f.name);
				return false;
			}
			folders_.push_back(f);
			it = std::prev(folders_.end());
			g_record.drop_hold(f.name);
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
		for (const std::string &name : g_record.remains()) {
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
		for (const std::string &name : g_record.earlier_holds()) {
			g_record.drop_hold(name);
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
		g_record.set_remains(names);
	}
	std::mutex lock_;
	bool adopted_ = false;
	std::list<Folder> folders_;
};

Remains g_remains;

// A folder of the agent's own beside path (path + ".XXXXXX", mode 0700,
// made exclusively): the new file is written there and what is taken out of
// the name goes there, where no other user can reach it. What was taken
// out is removed within the share of work of one write (kRemoveBudget),
// and so is a share of the leftovers of earlier writes; what is left of
// the agent's own goes to the leftovers, and the folder itself always goes.
class PrivateDir {
public:
	explicit PrivateDir(const char *path) : path_(path), name_((g_remains.adopt(), make_held_folder(path)))
	{
		if (!name_.empty())
			fd_ = open(name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
	~PrivateDir()
	{
		if (fd_ < 0) {
			if (!name_.empty()) {
				rmdir(name_.c_str());
				g_record.drop_hold(name_);
			}
			return;
		}
		const bool empty = drain_folder(fd_, &budget_);
		close(fd_);
		if (empty) {
			rmdir(name_.c_str());
			g_record.drop_hold(name_);
		} else if (g_remains.take(parent_of(path_), name_)) {
			CM_LOG("what was taken out of %s is too large to remove at once, removed later\n", path_.c_str());
			g_record.drop_hold(name_);
		} else {
			// Still named in the record: the next start takes it up.
			CM_LOG("what was taken out of %s cannot be removed, left in %s\n", path_.c_str(), name_.c_str());
		}
		g_remains.drain(&budget_);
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
	g_record.add(path, made);
	if (!place_file(dir.fd(), path)) {
		const int err = errno;
		g_record.drop(path, made);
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

} // namespace

bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	if (!write_placed(path, data, mode))
		return false;
	forget_kept(path);
	return true;
}

bool cm_keepOwnFile(const char *path, const std::string &data, mode_t mode)
{
	if (!path || !*path)
		return false;
	if (write_placed(path, data, mode)) {
		std::lock_guard<std::mutex> g(g_keptLock);
		if (g_kept.erase(path))
			CM_LOG("%s written, no longer kept in memory\n", path);
		return true;
	}
	const int err = errno;
	if (data.size() > kKeptMax) {
		CM_LOG("%s cannot be written (%s) and is too large to keep\n", path, std::strerror(err));
		return false;
	}
	std::lock_guard<std::mutex> g(g_keptLock);
	const bool already = g_kept.count(path) != 0;
	g_kept[path] = Kept{data, mode};
	if (!already)
		CM_LOG("%s cannot be written (%s), kept in memory until it can\n", path, std::strerror(err));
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
		g_record.forget(path);
		struct stat st;
		return lstat(path, &st) != 0 && errno == ENOENT;
	}
	if (renameat(AT_FDCWD, path, dir.fd(), kNewName) != 0) {
		const bool gone = errno == ENOENT;
		g_record.forget(path);
		return gone;
	}
	dir.remove_taken_out(kNewName);
	g_record.forget(path);
	return true;
}

bool cm_readOwnFile(const char *path, size_t max, std::string *out)
{
	if (!path || !out)
		return false;
	Kept kept;
	bool haveKept = false;
	{
		std::lock_guard<std::mutex> g(g_keptLock);
		const auto it = g_kept.find(path);
		if (it != g_kept.end()) {
			kept = it->second;
			haveKept = true;
		}
	}
	if (haveKept) {
		// The newest data are those kept: written out now if they can be.
		if (write_placed(path, kept.data, kept.mode)) {
			std::lock_guard<std::mutex> g(g_keptLock);
			const auto it = g_kept.find(path);
			if (it != g_kept.end() && it->second.data == kept.data) {
				g_kept.erase(it);
				CM_LOG("%s written, no longer kept in memory\n", path);
			}
		}
		if (kept.data.size() > max) {
			CM_LOG("%s is larger than %zu bytes, not read\n", path, max);
			return false;
		}
		*out = kept.data;
		return true;
	}
	struct stat st;
	Fd fd(open_regular(path, &st));
	if (fd.get() < 0)
		return false;
	if (!placed_here(path, st)) {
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
	// Written by root (or by the agent's own user): a file another user
	// put at the name, or one any user may write, is not read.
	const bool byRoot = st.st_uid == 0 || st.st_uid == geteuid();
	const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
	if (!byRoot || othersWrite) {
		CM_LOG("%s is not written by root, not read\n", path);
		return false;
	}
	return read_bounded(fd.get(), path, max, out);
}

bool cm_isOwnFile(const char *path)
{
	if (!path)
		return false;
	{
		std::lock_guard<std::mutex> g(g_keptLock);
		if (g_kept.count(path))
			return true;
	}
	struct stat st;
	return lstat(path, &st) == 0 && placed_here(path, st);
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
	g_record.forget(path);
	CM_LOG("%s was not the agent's own file, removed\n", path);
	return true;
}

bool cm_removeOutsideFile(const char *path)
{
	// As for a file of the agent's own: what is not in the record of the
	// files placed is only unlinked in the agent's folder.
	return cm_removeOwnFile(path);
}

void cm_filesRestartForTest()
{
	{
		std::lock_guard<std::mutex> g(g_keptLock);
		g_kept.clear();
	}
	g_remains.restart();
	g_record.restart();
}

size_t cm_filesMostWorkForTest()
{
	return g_mostWork.exchange(0);
}
