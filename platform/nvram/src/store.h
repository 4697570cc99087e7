// The settings store behind the nvram_* calls and the nvram tool.
//
// Live values are one file, <live>/values, replaced as a whole (temporary
// file + rename) under an exclusive flock on the lock file, so a reader that
// opens it sees either the old or the new set, never half of one. Each
// process keeps the parsed file and, on every read, compares the file's
// identity (device, inode, size, modification and change times) by one
// stat() of its path; only a different identity makes it open and re-read
// the file. The parsed file's descriptor stays open, so its inode cannot be
// freed and handed to the next replacement: every write by any process
// (always a new file renamed into place) is seen, even within the same
// clock tick and at the same size. The committed copy is
// <committed>/values; a live store that does not exist yet (first use after
// a reboot) starts as a copy of it.
#ifndef PLATFORM_NVRAM_STORE_H
#define PLATFORM_NVRAM_STORE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fwcommon/fileio.h"

namespace nvram {

// Longest name and value the store takes.
constexpr size_t kNameMax = 255;
constexpr size_t kValueMax = 1024 * 1024;
// A values file larger than this is not read (it cannot have been written
// by the store: kValueMax per key and a bounded number of keys).
constexpr off_t kFileMax = 64 * 1024 * 1024;

struct Paths {
	std::string live_dir;      // values and journal
	std::string committed_dir; // committed values
	std::string lock_file;     // serialises every writer of the node
	// Tests make calls fail by writing the operations' names ("get",
	// "set", "unset", "commit") into this file; empty: never.
	std::string fail_file;
};

// The router's own places.
Paths default_paths();

// A name the store accepts: 1..kNameMax bytes, no '=' and no newline.
bool valid_name(const char *name);

// One "name=value" line per key; backslash and newline in a value are
// escaped as "\\" and "\n". The inverse skips malformed lines.
std::string serialize(const std::map<std::string, std::string> &values);
std::map<std::string, std::string> parse(const std::string &text);

// The decimal integer a value starts with (after blanks, with a sign),
// clamped to the int range; 0 for NULL or a text that is not a number.
int parse_int(const char *value);

// True when value, split at blanks (space, tab), has word as one of its words.
bool contains_word(const char *value, const char *word);

class Store {
public:
	explicit Store(Paths paths);
	Store(const Store &) = delete;
	Store &operator=(const Store &) = delete;

	// The value, or nullptr when unset. The text is interned: it stays
	// valid and unchanged for the life of the Store.
	const char *get(const char *name);
	// 0, or -1 with errno set (EINVAL for a bad name or value).
	int set(const char *name, const char *value);
	int unset(const char *name);
	int commit();
	// Every key and value, sorted by name. 0 or -1.
	int snapshot(std::vector<std::pair<std::string, std::string>> &out);

	const Paths &paths() const { return paths_; }

private:
	struct Identity {
		dev_t dev = 0;
		ino_t ino = 0;
		off_t size = -1;
		int64_t mtime_ns = -1;
		int64_t ctime_ns = -1;
		bool operator==(const Identity &o) const {
			return dev == o.dev && ino == o.ino && size == o.size &&
			       mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
		}
	};

	static Identity identity_of(const struct stat &st);
	std::string values_path() const;
	std::string journal_path() const;
	std::string committed_path() const;

	// Brings the cache up to date with the live file; creates the live
	// store first when it does not exist. Called with mu_ held.
	int refresh_locked();
	// Creates the live store from the committed copy when it is missing.
	// Called with the file lock held.
	int ensure_live();
	// Read-modify-write of the live file under the file lock.
	int update(const char *name, const char *value, bool remove);
	int write_live(const std::map<std::string, std::string> &values);
	void journal(const std::string &line);
	// True (errno EIO) when the fail file names op.
	bool told_to_fail(const char *op) const;

	Paths paths_;
	std::mutex mu_;
	Identity cached_id_;
	// The file cache_ was read from, held open (see above).
	fwcommon::Fd cached_fd_;
	bool cache_valid_ = false;
	std::map<std::string, std::string> cache_;
	std::unordered_set<std::string> interned_;
};

} // namespace nvram

#endif
