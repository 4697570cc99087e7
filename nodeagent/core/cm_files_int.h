// What the files of the agent's file helper (cm_files.h) share: each of
// its rules sits in a file of its own, cm_files_record.cpp (which file at a
// name is the agent's), cm_files_place.cpp (a new file takes its name),
// cm_files_leftovers.cpp (what was taken out of a name is removed),
// cm_files_kept.cpp (data kept in memory in place of a file, and the
// agent's own files read back), cm_files_outside.cpp (files other programs
// wrote), and cm_files.cpp (the system calls they share).
#ifndef NODEAGENT_CM_FILES_INT_H
#define NODEAGENT_CM_FILES_INT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace cm_files_detail {

// renameat2's flags: swap two names in one step (Linux 3.15); refuse to
// replace an existing name.
constexpr unsigned kRenameExchange = 1u << 1;
constexpr unsigned kRenameNoReplace = 1u << 0;

// How many entries one write or removal looks at of what it took out of
// the name and of the leftovers of earlier ones.
constexpr size_t kRemoveBudget = 1024;
// The name of the new file, and of what it took the name from, in a
// folder of the agent's own.
constexpr const char *kNewName = "new";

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

// cm_files.cpp

bool write_all(int fd, const std::string &data);
// Opens path for reading without following a link and without blocking on
// a FIFO or a device; -1 when it cannot be opened or is no regular file.
int open_regular(const char *path, struct stat *st);
bool read_bounded(int fd, const char *path, size_t max, std::string *out);
int renameat2_flags(int fromDir, const char *from, int toDir, const char *to, unsigned flags);
// One unpredictable number per call.
uint32_t draw();
std::string parent_of(const std::string &path);

// cm_files_record.cpp: The record of the files the agent placed.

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

FileId id_of(const struct stat &st);
// A regular file of the agent's user that no other user may write.
bool owned_regular(const struct stat &st);
// Makes a folder of the agent's own named in the record (see there).
std::string make_held_folder(const std::string &prefix);
// True when st (of a file opened at path) is the file the agent placed.
bool placed_here(const std::string &path, const struct stat &st);
// A new file of path, about to take its name.
void record_add(const std::string &path, const FileId &id);
// The file id of path has left its name (or never took it).
void record_drop(const std::string &path, const FileId &id);
// Nothing of path is the agent's any more.
void record_forget(const std::string &path);
void record_set_remains(const std::vector<std::string> &names);
std::vector<std::string> record_remains();
void record_drop_hold(const std::string &name);
// The folders an earlier start named by make_held_folder and never struck
// off: it was killed while they were in use.
std::vector<std::string> record_earlier_holds();
void record_restart();

// cm_files_leftovers.cpp: Removing what was taken out of a name.

// The most entries of leftovers that one write or removal looked at.
extern std::atomic<size_t> g_mostWork;
void remove_taken_file(int dirFd, const char *name, const std::string &path);
bool drain_folder(int rootFd, size_t *budget);
void remove_taken(int dirFd, const char *name, const std::string &path, size_t *budget);
// The leftovers' folders (see there).
void remains_adopt();
void remains_drain(size_t *budget);
bool remains_take(const std::string &parent, const std::string &dirName);
void remains_restart();

// cm_files_place.cpp: a new file takes its name.

// Writes path whole.
bool write_placed(const char *path, const std::string &data, mode_t mode);

// cm_files_kept.cpp: Data kept in memory in place of a file that cannot be written.

void forget_kept(const std::string &path);
void kept_restart();

} // namespace cm_files_detail

#endif
