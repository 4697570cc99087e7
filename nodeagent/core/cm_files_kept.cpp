// Data kept in memory in place of a file that cannot be written. The agent's own
// files are read back from there or, only when it is the file the agent
// placed, from the name.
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

// Checked only against the size of one path's data: each path may keep up to 1 MiB.
constexpr size_t kKeptMax = 1024 * 1024;

struct Kept {
	std::string data;
	mode_t mode = 0600;
};
std::mutex g_keptLock;
std::map<std::string, Kept> g_kept;

} // namespace

void forget_kept(const std::string &path)
{
	std::lock_guard<std::mutex> g(g_keptLock);
	g_kept.erase(path);
}

void kept_restart()
{
	std::lock_guard<std::mutex> g(g_keptLock);
	g_kept.clear();
}

} // namespace cm_files_detail

using namespace cm_files_detail;

// The write is tried first: on success any kept copy is dropped, so later reads go to the file
// rather than stale memory.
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
	// errno is saved before logging and locking can overwrite it, so the logged reason is the
	// write's.
	const int err = errno;
	if (data.size() > kKeptMax) {
		CM_LOG("%s cannot be written (%s) and is too large to keep\n", path, std::strerror(err));
		return false;
	}
	std::lock_guard<std::mutex> g(g_keptLock);
	const bool already = g_kept.count(path) != 0;
	// Newer data replace older kept data for the same path; the message is logged only the first
	// time.
	g_kept[path] = Kept{data, mode};
	if (!already)
		CM_LOG("%s cannot be written (%s), kept in memory until it can\n", path, std::strerror(err));
	return true;
}

bool cm_readOwnFile(const char *path, size_t max, std::string *out)
{
	if (!path || !out)
		return false;
	Kept kept;
	bool haveKept = false;
	{
		// The entry is copied under the lock and written outside it, so file I/O does not hold
		// g_keptLock.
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
			// Erased only when unchanged: a cm_keepOwnFile that ran during the write keeps its
			// newer data.
			if (it != g_kept.end() && it->second.data == kept.data) {
				g_kept.erase(it);
				CM_LOG("%s written, no longer kept in memory\n", path);
			}
		}
		// The size limit is checked after the write-out, so kept data of 200 bytes with max 100
		// still reach the file, but the read returns false.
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
	// The check uses the stat of the opened descriptor, so the file read is the one that was
	// checked.
	if (!placed_here(path, st)) {
		CM_LOG("%s is not the agent's own file, not read\n", path);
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
	// lstat does not follow a link, so a link at path is never taken for the placed file.
	return lstat(path, &st) == 0 && placed_here(path, st);
}
