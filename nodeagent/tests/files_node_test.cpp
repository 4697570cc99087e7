// The agent's files in the shared /tmp against a local user (nobody): loops
// compiled in C that keep a directory coming and going at the name, a
// second name of the agent's file made where the kernel lets users link
// other users' files, and trees too large or too deep to remove at once.
// Runs inside the namespace runner, as root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <grp.h>
#include <signal.h>
#include <string>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_cfgfile.h"
#include "cm_files.h"
#include "cm_report.h"
#include "cm_wevent.h"
#include "nvram.h"
#include "test_util.h"

// The user's link made at the worst moment, every time: while
// g_linkInto names a folder, each file the process is about to remove with
// unlinkat is first linked into that folder through a descriptor, the way
// a user who keeps the file open links it through /proc/self/fd, just
// before its name goes. The agent's own unlinkat calls come here in place
// of the C library's.
static std::atomic<const char *> g_linkInto{nullptr};
static std::atomic<int> g_linksMade{0};

extern "C" int unlinkat(int dirFd, const char *name, int flags) noexcept
{
	const char *into = g_linkInto.load();
	if (into != nullptr && flags == 0) {
		const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		struct stat st;
		if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
			char from[64], to[4096];
			std::snprintf(from, sizeof(from), "/proc/self/fd/%d", fd);
			std::snprintf(to, sizeof(to), "%s/w%d", into, g_linksMade.load());
			if (linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0)
				++g_linksMade;
		}
		if (fd >= 0)
			close(fd);
	}
	return static_cast<int>(syscall(SYS_unlinkat, dirFd, name, flags));
}

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct JsonPut {
	void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// The user nobody's loops (name_taker) at one name, started and stopped
// whole.
class Takers {
public:
	// asRoot runs the loops as root: links of other users' files that only
	// a kernel with fs.protected_hardlinks=0 lets nobody make.
	Takers(const std::vector<std::string> &modes, const std::string &path, const std::string &dir = "",
	       bool asRoot = false)
	{
		for (const std::string &mode : modes) {
			int out[2];
			if (pipe(out) != 0)
				return;
			const pid_t pid = fork();
			if (pid == 0) {
				dup2(out[1], 1);
				close(out[0]);
				close(out[1]);
				if (!asRoot && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
					_exit(3);
				if (dir.empty())
					execl(NAME_TAKER, NAME_TAKER, mode.c_str(), path.c_str(), static_cast<char *>(nullptr));
				else
					execl(NAME_TAKER, NAME_TAKER, mode.c_str(), path.c_str(), dir.c_str(),
					      static_cast<char *>(nullptr));
				_exit(4);
			}
			close(out[1]);
			pids_.push_back(pid);
			// Wait until it is set up and taking.
			char line[64] = {};
			FILE *f = fdopen(out[0], "r");
			if (f && fgets(line, sizeof(line), f) && std::string(line).rfind("taking ", 0) == 0)
				++running_;
			if (f)
				fclose(f);
		}
	}
	~Takers()
	{
		for (const pid_t pid : pids_)
			kill(pid, SIGKILL);
		for (const pid_t pid : pids_)
			waitpid(pid, nullptr, 0);
	}
	size_t running() const { return running_; }

private:
	std::vector<pid_t> pids_;
	size_t running_ = 0;
};

// Runs fn in a child process as the user nobody and waits for it.
int as_nobody(const std::function<void()> &fn)
{
	const pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
			_exit(3);
		fn();
		_exit(0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

// Folders of root's in /tmp that writes left behind: beside the names
// (the write's own folder) or holding what is still to be removed.
std::vector<std::string> roots_folders_in_tmp()
{
	std::vector<std::string> out;
	for (const auto &e : fs::directory_iterator("/tmp")) {
		const std::string n = e.path().filename();
		struct stat st;
		if (lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
			continue;
		for (const char *prefix : {"cfg.json.", "wclientlist.json.", ".cm_remains."})
			if (n.rfind(prefix, 0) == 0)
				out.push_back(n);
	}
	return out;
}

// A setting's value ("" when unset).
std::string setting(const char *name)
{
	const char *v = nvram_get(name);
	return v ? v : "";
}

class Files : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(fs::status("/tmp").permissions() & fs::perms::sticky_bit, fs::perms::none);
		for (const char *p : {"/tmp/.nvram", "/jffs/.nvram", "/tmp/.rc", "/tmp/console", CM_CFG_FILE,
				      CM_WCLIENT_LIST_FILE})
			fs::remove_all(p);
		nvram_store_changed();
		nvram_set("cfg_dbg", "1");
	}
};

// A writer of the agent's as the agent uses it: write, read back, remove.
struct Writer {
	const char *what;
	const char *path;
	std::function<bool(int)> write;
	std::function<bool(int)> readBack;
	std::function<void()> remove;
};

const Writer kWriters[] = {
	{"configuration", CM_CFG_FILE,
	 [](int i) { return cm_checkCfgInfo(("{\"cfg_ver\":\"race" + std::to_string(i) + "\"}").c_str()); },
	 [](int i) {
		 json_object *o = cm_readCfgFile();
		 json_object *v = nullptr;
		 const bool ok = o && json_object_object_get_ex(o, "cfg_ver", &v) &&
				 std::string(json_object_get_string(v)) == "race" + std::to_string(i);
		 json_object_put(o);
		 return ok;
	 },
	 [] { cm_removeCfgFile(); }},
	{"wireless events", CM_WCLIENT_LIST_FILE,
	 [](int i) {
		 json_object *o = json_tokener_parse(
			 ("{\"02:00:00:00:00:01\":{\"2G\":{\"02:00:00:00:00:AA\":{\"ts\":" + std::to_string(i) + "}}}}")
				 .c_str());
		 const bool ok = cm_saveWeventPile(o);
		 json_object_put(o);
		 return ok;
	 },
	 [](int i) {
		 json_object *o = cm_readWeventPile();
		 const bool ok = o && std::string(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN))
					      .find("\"ts\":" + std::to_string(i) + "}") != std::string::npos;
		 json_object_put(o);
		 return ok;
	 },
	 [] { cm_removeOwnFile(CM_WCLIENT_LIST_FILE); }},
};

// Loops of nobody flip a directory at the name as fast as compiled code
// can: mkdir/rmdir, and a ready directory (with a file in it) renamed in
// and out, remade whenever the agent took it; or a file renamed in and
// out, a file and a full directory in turn, a symlink or a FIFO made and
// removed. Each of 300 writes takes the name, is read back whole, and is
// removed, so that the loops get the name back for the next write.
TEST_F(Files, WritesWinAgainstCompiledLoops)
{
	const std::vector<std::vector<std::string>> loops = {
		{"mkdir"},
		{"mkdir", "mkdir", "mkdir"},
		{"rename"},
		{"rename", "mkdir", "rename"},
		{"file", "file", "file"},
		{"alternate", "alternate", "alternate"},
		{"symlink", "fifo", "rename"},
	};
	for (const Writer &w : kWriters) {
		for (const auto &modes : loops) {
			std::string what = w.what;
			for (const std::string &m : modes)
				what += " " + m;
			Takers takers(modes, w.path);
			ASSERT_EQ(takers.running(), modes.size()) << what;
			int failed = 0, unread = 0;
			for (int i = 0; i < 300; ++i) {
				if (!w.write(i)) {
					++failed;
					continue;
				}
				if (!w.readBack(i))
					++unread;
				w.remove();
			}
			EXPECT_EQ(failed, 0) << what << ": writes that failed of 300";
			EXPECT_EQ(unread, 0) << what << ": writes not read back of 300";
		}
		// Nothing of root's is left in /tmp but what the loops hold.
		EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << w.what;
		for (const auto &e : fs::directory_iterator("/tmp"))
			if (e.path().filename().string().rfind(fs::path(w.path).filename().string() + ".taker.", 0) == 0)
				fs::remove_all(e.path());
		fs::remove_all(w.path);
	}
}

// Where the kernel lets users link other users' files
// (fs.protected_hardlinks=0; root makes the links here in their place), a
// second name of the agent's configuration file neither gets it read while
// it has two names nor brings an old configuration back once the agent
// removed or replaced it and the user linked it back (and dropped the
// second name, so that one name is left).
TEST_F(Files, SecondNameReplaysNothing)
{
	const std::string held = "/tmp/held";
	fs::remove_all(held);
	ASSERT_TRUE(fs::create_directory(held));
	ASSERT_EQ(chown(held.c_str(), kNobody, kNobody), 0);
	const std::string second = held + "/second";

	// Two names: not the agent's own.
	ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"7","time":{"time_zone":"OLD7"}})"));
	ASSERT_EQ(link(CM_CFG_FILE, second.c_str()), 0);
	json_object *o = cm_readCfgFile();
	EXPECT_EQ(o, nullptr) << "read with a second name";
	json_object_put(o);
	EXPECT_FALSE(cm_haveCfgFile());
	EXPECT_NE(read_file("/tmp/console").find("is not the agent's own file, not read"), std::string::npos);

	// The agent takes the file off its name (it has read and applied it)
	// while the second name exists.
	struct Case {
		const char *what;
		std::function<void()> leave;
		bool dropSecond;
	} cases[] = {
		{"removed", [] { cm_removeCfgFile(); }, true},
		{"removed, second name kept", [] { cm_removeCfgFile(); }, false},
		{"replaced by the next configuration, then removed",
		 [] {
			 ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"8"})"));
			 cm_removeCfgFile();
		 },
		 true},
	};
	for (const Case &c : cases) {
		fs::remove(second);
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"7","time":{"time_zone":"OLD7"}})")) << c.what;
		ASSERT_EQ(link(CM_CFG_FILE, second.c_str()), 0) << c.what;
		c.leave();
		ASSERT_FALSE(fs::exists(CM_CFG_FILE)) << c.what;
		nvram_set("time_zone", "NOW");
		nvram_set("cfg_ver", "1");
		// The user links the old file back under the name.
		ASSERT_EQ(link(second.c_str(), CM_CFG_FILE), 0) << c.what;
		if (c.dropSecond) {
			ASSERT_EQ(unlink(second.c_str()), 0) << c.what;
		}
		cm_applyCfgAction(0);
		cm_applyCfgAction(1);
		EXPECT_EQ(setting("time_zone"), "NOW") << c.what << ": old configuration applied";
		EXPECT_EQ(setting("cfg_ver"), "1") << c.what;
		fs::remove(CM_CFG_FILE);
	}
	fs::remove_all(held);
}

// The pending settings (mode 0644, readable by all, removed once the master
// has them) against a user who holds each version open and links it into a
// folder of its own the moment it leaves the name, through /proc/self/fd,
// where fs.protected_hardlinks=0 lets it (root makes the links here in its
// place): a link made after the agent looked for second names kept an old
// version whole. Whatever the user kept is empty, and linked back under the
// free name (its own name dropped, so that one is left) it brings no old
// setting back. The links come from a compiled loop racing the agent (how
// many it wins depends on the machine: on two busy cores it may win none)
// and, every time, from a link made just before the agent's own name of a
// version goes, the last moment a link can be made.
TEST_F(Files, LateSecondNameReplaysNothing)
{
	const std::string kept = "/tmp/kept";
	fs::remove_all(kept);
	fs::remove(CM_CHANGED_CFG_FILE);
	ASSERT_TRUE(fs::create_directory(kept));
	ASSERT_EQ(chown(kept.c_str(), kNobody, kNobody), 0);
	g_linksMade = 0;
	{
		Takers relink({"relink"}, CM_CHANGED_CFG_FILE, kept, true);
		ASSERT_EQ(relink.running(), 1u);
		// Until the loop kept 50 links (it gets little time on a busy
		// machine), at most 3,000 writes; every tenth write and the
		// removal after it meet the link at the last moment.
		auto links_kept = [&] {
			return std::distance(fs::directory_iterator(kept), fs::directory_iterator());
		};
		for (int i = 0; i < 3000 && (i % 10 != 0 || links_kept() - g_linksMade.load() < 50); ++i) {
			Json c(json_tokener_parse(("{\"ho_x\":\"old" + std::to_string(i) + "\"}").c_str()));
			if (i % 10 == 8)
				g_linkInto = kept.c_str();
			cm_mergeChangedConfig(c.get());
			usleep(300);
			if (i % 10 == 9) {
				Json sent(cm_readChangedConfig());
				ASSERT_NE(sent.get(), nullptr) << i;
				cm_ackChangedConfig(sent.get());
				g_linkInto = nullptr;
				ASSERT_FALSE(fs::exists(CM_CHANGED_CFG_FILE)) << i;
				usleep(300);
			}
		}
	}
	g_linkInto = nullptr;
	int links = 0, whole = 0, replayed = 0;
	for (const auto &e : fs::directory_iterator(kept)) {
		++links;
		if (fs::file_size(e.path()) > 0)
			++whole;
		// Linked back under the free name, the user's own name dropped.
		ASSERT_EQ(link(e.path().c_str(), CM_CHANGED_CFG_FILE), 0);
		ASSERT_EQ(unlink(e.path().c_str()), 0);
		Json back(cm_readChangedConfig());
		if (back && json_object_object_length(back.get()) > 0)
			++replayed;
		fs::remove(CM_CHANGED_CFG_FILE);
	}
	const int last = g_linksMade.load();
	std::printf("links kept by the user: %d (%d of the loop, %d at the last moment), with old settings: %d, "
		    "read back: %d\n",
		    links, links - last, last, whole, replayed);
	EXPECT_GT(last, 0) << "no link at the last moment: the test attacks nothing";
	EXPECT_EQ(whole, 0) << "versions kept whole of " << links;
	EXPECT_EQ(replayed, 0) << "old settings read back of " << links;
	fs::remove_all(kept);
}

// The same when the user has filled the shared folder's file system (no
// folder of the agent's can be made): the file removed keeps nothing old
// for the second name, which is linked back once the user frees room.
TEST_F(Files, SecondNameOnAFullFileSystemReplaysNothing)
{
	const std::string small = "/tmp/small";
	fs::remove_all(small);
	ASSERT_TRUE(fs::create_directory(small));
	ASSERT_EQ(mount("filestest", small.c_str(), "tmpfs", 0, "nr_inodes=64,mode=1777"), 0);
	const std::string path = small + "/pending.json", held = small + "/held", second = held + "/second";
	ASSERT_TRUE(fs::create_directory(held));
	ASSERT_EQ(chown(held.c_str(), kNobody, kNobody), 0);
	ASSERT_TRUE(cm_writeFileAtomic(path.c_str(), R"({"ho_x":"old"})", 0644));
	ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
	// nobody takes every inode left.
	ASSERT_EQ(as_nobody([&] {
		for (int i = 0;; ++i)
			if (mkdir((held + "/f" + std::to_string(i)).c_str(), 0755) != 0)
				_exit(errno == ENOSPC ? 0 : 1);
	}),
		  0);
	EXPECT_TRUE(cm_removeOwnFile(path.c_str()));
	EXPECT_FALSE(fs::exists(path));
	ASSERT_EQ(as_nobody([&] {
		for (int i = 0; rmdir((held + "/f" + std::to_string(i)).c_str()) == 0; ++i)
			;
	}),
		  0);
	ASSERT_EQ(link(second.c_str(), path.c_str()), 0);
	ASSERT_EQ(unlink(second.c_str()), 0);
	std::string text;
	EXPECT_FALSE(cm_readOwnFile(path.c_str(), 4096, &text) && !text.empty()) << "read back: " << text;
	ASSERT_EQ(umount(small.c_str()), 0);
	fs::remove_all(small);
}

// Trees a user leaves at the name that are deeper than any bound of
// nesting, or hold 65,000 empty folders: whatever the writes take out of
// the name goes, now or over the next writes; no folder of root's piles up
// in /tmp, and no write holds its thread long.
TEST_F(Files, WhatIsTakenOutGoes)
{
	// 40 writes, each against a tree 100 levels deep.
	for (int i = 0; i < 40; ++i) {
		ASSERT_EQ(as_nobody([] {
			std::string p = CM_CFG_FILE;
			for (int d = 0; d < 100; ++d) {
				if (mkdir(p.c_str(), 0755) != 0)
					_exit(1);
				p += "/d";
			}
		}),
			  0);
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"deep"})")) << i;
		EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CM_CFG_FILE)));
		cm_removeCfgFile();
	}
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << "after 40 deep trees";

	// One folder with 65,000 empty folders in it.
	ASSERT_EQ(as_nobody([] {
		if (mkdir(CM_CFG_FILE, 0755) != 0)
			_exit(1);
		for (int d = 0; d < 65000; ++d)
			if (mkdir((std::string(CM_CFG_FILE "/") + std::to_string(d)).c_str(), 0755) != 0)
				_exit(2);
	}),
		  0);
	const auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"wide"})"));
	const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("write against 65,000 empty folders: %.3f s\n", took);
	// Measured 0.03-0.05 s (2.2 s before the removal was bounded); the
	// bound leaves room for a sanitizer build on a loaded machine. The
	// console line below says the work was cut, whatever the clock.
	EXPECT_LT(took, 1.5) << "the write held its thread";
	EXPECT_NE(read_file("/tmp/console").find("removed later"), std::string::npos);
	// The rest goes over the next writes; one folder holds it meanwhile.
	int writes = 0;
	while (!roots_folders_in_tmp().empty() && writes < 40) {
		EXPECT_LE(roots_folders_in_tmp().size(), 1u);
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"next"})"));
		++writes;
	}
	std::printf("the rest went over %d more writes\n", writes);
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << "after " << writes << " more writes";
	cm_removeCfgFile();
}

} // namespace
