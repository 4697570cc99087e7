// For fuzz targets whose code works under /tmp: LLVMFuzzerInitialize calls
// fuzz_private_tmp() to run the target in a mount namespace of its own with
// a fresh tmpfs on /tmp and one on /run (it needs root, as the namespace
// runner does), so the machine's /tmp is never touched, nor its /var/run,
// where the agent keeps the record of the files it placed. Corpus and artifact folders named on
// the command line that lie under /tmp (a checkout or a build tree there)
// are held open first and bound back at their own path.
#ifndef NODEAGENT_TESTS_FUZZ_PRIVATE_TMP_H
#define NODEAGENT_TESTS_FUZZ_PRIVATE_TMP_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Creates every missing folder of an absolute path (mkdir -p).
inline void fuzz_make_dirs(const std::string &path)
{
	for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
		mkdir(path.substr(0, at).c_str(), 0755);
	mkdir(path.c_str(), 0755);
}

// Exits with 2 (and a line naming the target) when it cannot be done.
inline void fuzz_private_tmp(int *argc, char ***argv, const char *target)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		std::fprintf(stderr, "%s: a private mount namespace (needs root): %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	std::vector<std::pair<std::string, int>> keep;
	for (int i = 1; i < *argc; ++i) {
		const char *a = (*argv)[i];
		const char *eq = a[0] == '-' ? std::strchr(a, '=') : nullptr;
		std::string path = eq ? eq + 1 : a;
		if (path.compare(0, 5, "/tmp/") != 0)
			continue;
		struct stat st {};
		if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
			path = path.substr(0, path.rfind('/'));
		if (path.size() <= 5)
			continue;
		const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			std::fprintf(stderr, "%s: %s cannot be opened\n", target, path.c_str());
			std::exit(2);
		}
		keep.emplace_back(path, fd);
	}
	if (mount("fuzz-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0) {
		std::fprintf(stderr, "%s: a private /tmp (needs root): %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	if (mount("fuzz-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
		std::fprintf(stderr, "%s: a private /run (needs root): %s\n", target, std::strerror(errno));
		std::exit(2);
	}
	for (const auto &k : keep) {
		fuzz_make_dirs(k.first);
		const std::string from = "/proc/self/fd/" + std::to_string(k.second);
		if (mount(from.c_str(), k.first.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			std::fprintf(stderr, "%s: binding %s back under /tmp: %s\n", target, k.first.c_str(),
				     std::strerror(errno));
			std::exit(2);
		}
		close(k.second);
	}
}

#endif
