#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "fwcommon/fileio.h"

namespace nvram {

using fwcommon::Fd;
using fwcommon::FileLock;
using fwcommon::make_dir;
using fwcommon::read_all;
using fwcommon::replace_file;

namespace {

constexpr mode_t kFileMode = 0600; // values hold secrets: root only
constexpr mode_t kDirMode = 0700;
// The counter file: one 32-bit counter at its start.
constexpr off_t kGenFileSize = 64;
// The longest fail switch read.
constexpr off_t kFailMax = 4096;

int64_t ns(const struct timespec &ts)
{
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A counter word every process of the node reads and bumps in place.
static_assert(__atomic_always_lock_free(sizeof(uint32_t), 0), "the counter must be lock-free");

} // namespace

Paths default_paths()
{
	return Paths{"/tmp/.nvram", "/jffs/.nvram", "/tmp/.nvram.lock", "/tmp/.nvram.fail", "/tmp/.nvram.gen"};
}

bool valid_name(const char *name)
{
	if (name == nullptr)
		return false;
	size_t len = ::strnlen(name, kNameMax + 1);
	if (len == 0 || len > kNameMax)
		return false;
	return std::strpbrk(name, "=\n") == nullptr;
}

std::string serialize(const std::map<std::string, std::string> &values)
{
	std::string out;
	for (const auto &kv : values) {
		out += kv.first;
		out += '=';
		for (char c : kv.second) {
			if (c == '\\')
				out += "\\\\";
			else if (c == '\n')
				out += "\\n";
			else
				out += c;
		}
		out += '\n';
	}
	return out;
}

std::map<std::string, std::string> parse(const std::string &text)
{
	std::map<std::string, std::string> values;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		size_t eq = text.find('=', pos);
		if (eq != std::string::npos && eq > pos && eq < end) {
			std::string name = text.substr(pos, eq - pos);
			std::string value;
			value.reserve(end - eq - 1);
			for (size_t i = eq + 1; i < end; i++) {
				char c = text[i];
				if (c == '\\' && i + 1 < end) {
					char n = text[++i];
					value += n == 'n' ? '\n' : n;
				} else {
					value += c;
				}
			}
			// A NUL cannot be part of a C text: such a line was not
			// written by the store.
			if (valid_name(name.c_str()) && name.find('\0') == std::string::npos &&
			    value.find('\0') == std::string::npos && value.size() <= kValueMax)
				values[std::move(name)] = std::move(value);
		}
		pos = end + 1;
	}
	return values;
}

int parse_int(const char *value)
{
	if (value == nullptr)
		return 0;
	char *end = nullptr;
	errno = 0;
	long long n = std::strtoll(value, &end, 10);
	if (end == value)
		return 0;
	if (n > INT_MAX)
		return INT_MAX;
	if (n < INT_MIN)
		return INT_MIN;
	return static_cast<int>(n);
}

bool contains_word(const char *value, const char *word)
{
	if (value == nullptr || word == nullptr || word[0] == '\0')
		return false;
	size_t wlen = std::strlen(word);
	const char *p = value;
	while (*p != '\0') {
		while (*p == ' ' || *p == '\t')
			p++;
		const char *start = p;
		while (*p != '\0' && *p != ' ' && *p != '\t')
			p++;
		if (static_cast<size_t>(p - start) == wlen && std::memcmp(start, word, wlen) == 0)
			return true;
	}
	return false;
}

Store::Store(Paths paths) : paths_(std::move(paths)) {}

Store::~Store()
{
	if (gen_ != nullptr)
		::munmap(gen_, kGenFileSize);
}

std::string Store::values_path() const { return paths_.live_dir + "/values"; }
std::string Store::journal_path() const { return paths_.live_dir + "/journal"; }
std::string Store::committed_path() const { return paths_.committed_dir + "/values"; }

Store::Identity Store::identity_of(const struct stat &st)
{
	Identity id;
	id.dev = st.st_dev;
	id.ino = st.st_ino;
	id.size = st.st_size;
	id.mtime_ns = ns(st.st_mtim);
	id.ctime_ns = ns(st.st_ctim);
	return id;
}

void Store::check_counter_locked()
{
	if (paths_.gen_file.empty())
		return;
	struct stat st;
	if (gen_ != nullptr && ::stat(paths_.gen_file.c_str(), &st) == 0 && st.st_dev == gen_dev_ &&
	    st.st_ino == gen_ino_)
		return;
	// Not mapped yet, or the path names another file (or none): the old
	// mapping no longer hears every writer. Its other holders are told
	// (they check the files and map the new one), then it is dropped, so
	// a failure below leaves this process checking the files every read.
	if (gen_ != nullptr) {
		__atomic_add_fetch(gen_, 1, __ATOMIC_SEQ_CST);
		::munmap(gen_, kGenFileSize);
		gen_ = nullptr;
	}
	seen_valid_ = false;
	Fd fd(::open(paths_.gen_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
	if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		return;
	// Two processes may both find the file new: each only ever grows it
	// to the same size, which keeps what the other already counted.
	if (st.st_size < kGenFileSize && ::ftruncate(fd.get(), kGenFileSize) != 0)
		return;
	void *m = ::mmap(nullptr, kGenFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
	if (m == MAP_FAILED)
		return;
	gen_ = static_cast<uint32_t *>(m);
	gen_dev_ = st.st_dev;
	gen_ino_ = st.st_ino;
}

void Store::bump_locked()
{
	if (gen_ != nullptr)
		__atomic_add_fetch(gen_, 1, __ATOMIC_SEQ_CST);
}

int Store::refresh_locked()
{
	// An unchanged file: one stat, no open.
	struct stat st;
	if (::stat(values_path().c_str(), &st) != 0)
		return -1;
	if (cache_valid_ && identity_of(st) == cached_id_)
		return 0;
	Fd fd(::open(values_path().c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd.ok())
		return -1;
	// The identity of what is actually read (the path may have been
	// replaced again since the stat).
	if (::fstat(fd.get(), &st) != 0)
		return -1;
	std::string text;
	if (!read_all(fd.get(), text, kFileMax))
		return -1;
	cache_ = parse(text);
	cached_id_ = identity_of(st);
	cached_fd_ = std::move(fd);
	cache_valid_ = true;
	return 0;
}

int Store::sync_locked()
{
	uint32_t gen = 0;
	if (gen_ != nullptr) {
		// Acquire: a writer bumps after its change is on disk, so the
		// files looked at below are at least that new.
		gen = __atomic_load_n(gen_, __ATOMIC_ACQUIRE);
		if (seen_valid_ && gen == seen_gen_)
			return 0;
	}
	check_counter_locked();
	if (gen_ != nullptr)
		gen = __atomic_load_n(gen_, __ATOMIC_ACQUIRE);
	read_fail_locked();
	if (refresh_locked() != 0) {
		seen_valid_ = false;
		return -1;
	}
	// A writer that bumps after the load above makes the next read look
	// again: nothing newer than gen can be missed.
	seen_gen_ = gen;
	seen_valid_ = gen_ != nullptr;
	return 0;
}

int Store::ensure_live()
{
	if (::access(values_path().c_str(), F_OK) == 0)
		return 0;
	if (!make_dir(paths_.live_dir, kDirMode))
		return -1;
	// A fresh start of the node: begin from what was committed. The file
	// is re-read through parse(), so only well-formed keys come back.
	std::string text;
	Fd fd(::open(committed_path().c_str(), O_RDONLY | O_CLOEXEC));
	if (fd.ok() && !read_all(fd.get(), text, kFileMax))
		text.clear();
	if (!replace_file(values_path(), serialize(parse(text)), kFileMode))
		return -1;
	bump_locked();
	return 0;
}

void Store::read_fail_locked()
{
	fail_ops_.clear();
	if (paths_.fail_file.empty())
		return;
	// Absent (always, outside tests): one failed open.
	Fd fd(::open(paths_.fail_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	struct stat st;
	if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		return;
	std::string text;
	if (!read_all(fd.get(), text, kFailMax))
		return;
	for (char &c : text) {
		if (c == '\n' || c == '\r' || c == '\0')
			c = ' ';
	}
	fail_ops_ = std::move(text);
}

bool Store::told_to_fail(const char *op) const
{
	if (!contains_word(fail_ops_.c_str(), op))
		return false;
	errno = EIO;
	return true;
}

const char *Store::get(const char *name)
{
	if (!valid_name(name)) {
		errno = EINVAL;
		return nullptr;
	}
	for (int attempt = 0; attempt < 2; attempt++) {
		{
			std::lock_guard<std::mutex> g(mu_);
			const int r = sync_locked();
			if (told_to_fail("get"))
				return nullptr;
			if (r == 0) {
				auto it = cache_.find(name);
				if (it == cache_.end()) {
					errno = ENOENT;
					return nullptr;
				}
				return interned_.insert(it->second).first->c_str();
			}
			if (errno != ENOENT)
				return nullptr;
		}
		// The live store is not there yet: make it, then read again.
		// (The file lock is always taken before mu_.)
		FileLock lock(paths_.lock_file);
		if (!lock.held())
			return nullptr;
		std::lock_guard<std::mutex> g(mu_);
		if (ensure_live() != 0)
			return nullptr;
	}
	return nullptr;
}

int Store::snapshot(std::vector<std::pair<std::string, std::string>> &out)
{
	out.clear();
	for (int attempt = 0; attempt < 2; attempt++) {
		{
			std::lock_guard<std::mutex> g(mu_);
			if (sync_locked() == 0) {
				out.assign(cache_.begin(), cache_.end());
				return 0;
			}
			if (errno != ENOENT)
				return -1;
		}
		FileLock lock(paths_.lock_file);
		if (!lock.held())
			return -1;
		std::lock_guard<std::mutex> g(mu_);
		if (ensure_live() != 0)
			return -1;
	}
	return -1;
}

int Store::write_live(const std::map<std::string, std::string> &values)
{
	if (!replace_file(values_path(), serialize(values), kFileMode))
		return -1;
	cache_ = values;
	// Writers hold the file lock: the file opened is the one just written.
	Fd fd(::open(values_path().c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	if (fd.ok() && ::fstat(fd.get(), &st) == 0) {
		cached_id_ = identity_of(st);
		cached_fd_ = std::move(fd);
		cache_valid_ = true;
	} else {
		cache_valid_ = false;
		seen_valid_ = false;
		cached_fd_.reset();
	}
	bump_locked();
	return 0;
}

void Store::journal(const std::string &line)
{
	fwcommon::append_file(journal_path(), line + "\n", kFileMode);
}

int Store::begin_write_locked(const char *op)
{
	// Writers always look at the files (a change made by hand and not
	// announced is not overwritten with an old copy).
	seen_valid_ = false;
	const int r = sync_locked();
	if (told_to_fail(op))
		return -1;
	if (r == 0)
		return 0;
	if (errno != ENOENT || ensure_live() != 0)
		return -1;
	return sync_locked();
}

int Store::update(const char *name, const char *value, bool remove)
{
	if (!valid_name(name) || (!remove && ::strnlen(value, kValueMax + 1) > kValueMax)) {
		errno = EINVAL;
		return -1;
	}
	FileLock lock(paths_.lock_file);
	if (!lock.held())
		return -1;
	std::lock_guard<std::mutex> g(mu_);
	if (begin_write_locked(remove ? "unset" : "set") != 0)
		return -1;
	auto it = cache_.find(name);
	bool changed;
	if (remove) {
		changed = it != cache_.end();
	} else {
		changed = it == cache_.end() || it->second != value;
	}
	if (changed) {
		std::map<std::string, std::string> next = cache_;
		if (remove)
			next.erase(name);
		else
			next[name] = value;
		if (write_live(next) != 0)
			return -1;
	}
	// Names only: values may be secrets.
	journal(std::string(remove ? "unset " : "set ") + name);
	return 0;
}

int Store::set(const char *name, const char *value)
{
	return update(name, value ? value : "", false);
}

int Store::unset(const char *name)
{
	return update(name, nullptr, true);
}

int Store::commit()
{
	FileLock lock(paths_.lock_file);
	if (!lock.held())
		return -1;
	std::lock_guard<std::mutex> g(mu_);
	if (begin_write_locked("commit") != 0)
		return -1;
	if (!make_dir(paths_.committed_dir, kDirMode))
		return -1;
	if (!replace_file(committed_path(), serialize(cache_), kFileMode))
		return -1;
	// Make the rename itself durable on the flash file system.
	Fd dir(::open(paths_.committed_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dir.ok())
		::fsync(dir.get());
	bump_locked();
	journal("commit");
	return 0;
}

bool valid_fail_ops(const char *ops)
{
	if (ops == nullptr || ::strnlen(ops, kFailMax + 1) > static_cast<size_t>(kFailMax))
		return false;
	const char *p = ops;
	while (*p != '\0') {
		while (*p == ' ' || *p == '\t' || *p == '\n')
			p++;
		const char *start = p;
		while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
			p++;
		const std::string word(start, static_cast<size_t>(p - start));
		if (!word.empty() && word != "get" && word != "set" && word != "unset" && word != "commit")
			return false;
	}
	return true;
}

int Store::set_fail(const char *ops)
{
	if (paths_.fail_file.empty() || !valid_fail_ops(ops)) {
		errno = EINVAL;
		return -1;
	}
	std::string text(ops);
	const bool none = text.find_first_not_of(" \t\n") == std::string::npos;
	FileLock lock(paths_.lock_file);
	if (!lock.held())
		return -1;
	std::lock_guard<std::mutex> g(mu_);
	if (none) {
		if (::unlink(paths_.fail_file.c_str()) != 0 && errno != ENOENT)
			return -1;
	} else if (!replace_file(paths_.fail_file, text + "\n", kFileMode)) {
		return -1;
	}
	check_counter_locked();
	bump_locked();
	seen_valid_ = false;
	return 0;
}

int Store::announce_change()
{
	FileLock lock(paths_.lock_file);
	if (!lock.held())
		return -1;
	std::lock_guard<std::mutex> g(mu_);
	check_counter_locked();
	bump_locked();
	seen_valid_ = false;
	return 0;
}

} // namespace nvram
