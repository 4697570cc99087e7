// The settings store behind the nvram_* calls and the nvram tool.
//
// Live values are one file, <live>/values, replaced as a whole (temporary
// file + rename) under an exclusive flock on the lock file, so a reader that
// opens it sees either the old or the new set, never half of one. The
// committed copy is <committed>/values; a live store that does not exist yet
// (first use after a reboot) starts as a copy of it.
//
// Change counter. On the router the store is shared memory and a read costs
// no system call; here every process maps one small file of the node
// (Paths::gen_file) shared and reads a counter in it that every writer bumps
// (atomically, after its change is on disk): set, unset, commit, the fail
// switch, the creation of the live store, and an explicit notice of a change
// made by hand (Store::announce_change). A read whose counter is the one the
// process saw when it last checked the files answers from the parsed copy
// without a system call. Otherwise it checks the files: the fail switch is
// read again, and the values file's identity (device, inode, size,
// modification and change times) is compared by one stat(); only a different
// identity makes it open and re-read the file. The parsed file's descriptor
// stays open, so its inode cannot be freed and handed to the next
// replacement. Writers always check the files (under the lock), so no write
// is lost even when a change by hand was not announced.
//
// The counter file must outlive the node's processes as the lock file does
// (a process that maps a removed file would not see other processes' bumps).
// Every check of the files also stats the counter file and maps it again
// when it was replaced; announce_change does that too, so a test that
// removed it can reconnect its own process. Without a counter file (empty
// gen_file, or one that cannot be made) every read checks the files.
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
	// The change counter shared by the node's processes (see above);
	// empty: none, every read checks the files.
	std::string gen_file;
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

// A fail switch Store::set_fail takes: at most 4096 bytes of the words
// "get", "set", "unset" and "commit", separated by blanks or newlines.
bool valid_fail_ops(const char *ops);

// True when value, split at blanks (space, tab), has word as one of its words.
bool contains_word(const char *value, const char *word);

class Store {
public:
	explicit Store(Paths paths);
	~Store();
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
	// The fail switch: the operations named in ops (blank or newline
	// separated; empty: none) fail with EIO from now on, in every process
	// of the node. 0 or -1.
	int set_fail(const char *ops);
	// Tells every process of the node that the store's files were changed
	// by hand (a test removed the live folder to simulate a reboot, say):
	// the next read of each checks the files again. Also maps the counter
	// file again in this process when it was removed or replaced. 0 or -1.
	int announce_change();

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

	// Brings the cache up to date with the live file (one stat while it
	// is unchanged). Called with mu_ held.
	int refresh_locked();
	// What a read needs: the cache and the fail switch up to date. No
	// system call while the change counter is the one last seen. Called
	// with mu_ held.
	int sync_locked();
	// Maps the counter file again when it is not mapped or the path now
	// names another file (or none: it is made). Called with mu_ held.
	void check_counter_locked();
	// Bumps the counter after a change is on disk. Called with mu_ held.
	void bump_locked();
	// Creates the live store from the committed copy when it is missing.
	// Called with the file lock and mu_ held.
	int ensure_live();
	// The start of every write (file lock and mu_ held): the files
	// checked, the fail switch asked about op, the live store made.
	int begin_write_locked(const char *op);
	// Read-modify-write of the live file under the file lock.
	int update(const char *name, const char *value, bool remove);
	int write_live(const std::map<std::string, std::string> &values);
	void journal(const std::string &line);
	// Reads the fail switch into fail_ops_. Called with mu_ held.
	void read_fail_locked();
	// True (errno EIO) when the fail switch names op. Called with mu_ held.
	bool told_to_fail(const char *op) const;

	Paths paths_;
	std::mutex mu_;
	Identity cached_id_;
	// The file cache_ was read from, held open (see above).
	fwcommon::Fd cached_fd_;
	bool cache_valid_ = false;
	std::map<std::string, std::string> cache_;
	std::unordered_set<std::string> interned_;
	// The operations the fail switch names, blank separated.
	std::string fail_ops_;
	// The mapped counter (nullptr: none) and the file it belongs to.
	uint32_t *gen_ = nullptr;
	dev_t gen_dev_ = 0;
	ino_t gen_ino_ = 0;
	// The counter value at which cache_ and fail_ops_ were last checked.
	uint32_t seen_gen_ = 0;
	bool seen_valid_ = false;
};

} // namespace nvram

#endif
