// The host's settings store: text values by key, in memory.
#include "cvx_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>

namespace {

// One process-wide store. Values are kept ordered by key, so a commit writes the lines sorted. The
// failure controls and counters live here beside the data.
struct Store {
	std::map<std::string, std::string> values;
	// nvram_get hands out pointers that must outlive later writes: every
	// text handed out is kept here.
	std::unordered_set<std::string> handed_out;
	std::string commit_file;
	int fail_after = -1;
	int failures = 0;
	int fail_commit = 0; // the result of a failing commit, 0: commits work
	int commits = 0;
	int sets = 0;
};

// A function-local static, created on the first call and shared by every entry point below.
Store &store()
{
	static Store s;
	return s;
}

// Rejects null, empty, and names holding '=' or a newline, because a committed line is
// "name=value\n" and loading splits it at the first '='.
bool valid_name(const char *name)
{
	if (!name || !*name)
		return false;
	for (const char *p = name; *p; p++)
		if (*p == '=' || *p == '\n')
			return false;
	return true;
}

} // namespace

extern "C" {

char *nvram_get(const char *name)
{
	if (!name)
		return nullptr;
	auto &s = store();
	auto it = s.values.find(name);
	if (it == s.values.end())
		return nullptr;
	// insert returns the element already kept when the same text was handed out before, so
	// repeated gets of one value share one pointer. That pointer stays valid after the value is
	// overwritten or unset.
	auto kept = s.handed_out.insert(it->second).first;
	return const_cast<char *>(kept->c_str());
}

int nvram_set(const char *name, const char *value)
{
	auto &s = store();
	if (!valid_name(name) || !value) {
		errno = EINVAL;
		return -1;
	}
	for (const char *p = value; *p; p++) {
		if (*p == '\n') {
			errno = EINVAL;
			return -1;
		}
	}
	// fail_after counts the sets still allowed to succeed. At 0 every set fails, and a positive
	// failures count turns the failure off when it reaches zero. Example: fail_sets_after(2, 1)
	// lets two sets pass (2, 1, 0), fails the third (failures 1 to 0, fail_after back to -1), and
	// the fourth works again.
	if (s.fail_after == 0) {
		if (s.failures > 0 && --s.failures == 0)
			s.fail_after = -1;
		errno = EIO;
		return -1;
	}
	if (s.fail_after > 0)
		s.fail_after--;
	s.values[name] = value;
	s.sets++;
	return 0;
}

int nvram_unset(const char *name)
{
	if (!name)
		return -1;
	store().values.erase(name);
	return 0;
}

int nvram_commit(void)
{
	auto &s = store();
	if (s.fail_commit) {
		errno = EIO;
		return s.fail_commit;
	}
	if (!s.commit_file.empty()) {
		std::string tmp = s.commit_file + ".tmp";
		FILE *f = std::fopen(tmp.c_str(), "w");
		if (!f)
			return -1;
		for (const auto &kv : s.values)
			std::fprintf(f, "%s=%s\n", kv.first.c_str(), kv.second.c_str());
		// fsync before the rename, so the renamed file already holds its contents. The fclose
		// result is checked too.
		bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
		ok = (std::fclose(f) == 0) && ok;
		// On any failure the temporary file is removed, the commit file keeps its old contents,
		// and the commit count does not move.
		if (!ok || std::rename(tmp.c_str(), s.commit_file.c_str()) != 0) {
			std::remove(tmp.c_str());
			return -1;
		}
	}
	s.commits++;
	return 0;
}

void cvx_host_nvram_reset(void)
{
	auto &s = store();
	s.values.clear();
	s.fail_after = -1;
	s.fail_commit = 0;
	s.commits = 0;
	s.sets = 0;
}

int cvx_host_nvram_load(const char *path)
{
	std::ifstream in(path);
	if (!in)
		return -1;
	std::string line;
	while (std::getline(in, line)) {
		auto eq = line.find('=');
		// Lines without '=' or with an empty key are skipped. A value may itself contain '=' after
		// the first one. Loaded keys do not count as sets.
		if (eq == std::string::npos || eq == 0)
			continue;
		store().values[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return 0;
}

void cvx_host_nvram_set_commit_file(const char *path) { store().commit_file = path ? path : ""; }
void cvx_host_nvram_fail_sets_after(int ok_sets, int failures)
{
	store().fail_after = ok_sets;
	store().failures = failures;
}
// Normalises the setting: a negative value is kept as the commit result, any other non-zero value
// becomes -1, and 0 lets commits work.
void cvx_host_nvram_fail_commit(int fail) { store().fail_commit = fail < 0 ? fail : fail != 0 ? -1 : 0; }
int cvx_host_nvram_commit_count(void) { return store().commits; }
int cvx_host_nvram_set_count(void) { return store().sets; }

} // extern "C"
