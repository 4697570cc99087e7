// The record of the files the agent placed. A file at a name is the agent's
// only when it is the very file the agent placed there: the file (device,
// inode, size and modification time) kept in the record, which a new start
// of the agent reads back.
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

namespace {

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

} // namespace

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

void record_add(const std::string &path, const FileId &id)
{
	g_record.add(path, id);
}

void record_drop(const std::string &path, const FileId &id)
{
	g_record.drop(path, id);
}

void record_forget(const std::string &path)
{
	g_record.forget(path);
}

void record_set_remains(const std::vector<std::string> &names)
{
	g_record.set_remains(names);
}

std::vector<std::string> record_remains()
{
	return g_record.remains();
}

void record_drop_hold(const std::string &name)
{
	g_record.drop_hold(name);
}

std::vector<std::string> record_earlier_holds()
{
	return g_record.earlier_holds();
}

void record_restart()
{
	g_record.restart();
}

} // namespace cm_files_detail
