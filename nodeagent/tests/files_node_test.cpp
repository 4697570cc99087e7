// The agent's files in the shared /tmp against a local user (nobody): loops
// compiled in C that keep a directory coming and going at the name, a
// second name of the agent's file made where the kernel lets users link
// other users' files, and trees too large or too deep to remove at once.
// Runs inside the namespace runner, as root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <grp.h>
#include <signal.h>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_cfgapply.h"
#include "cm_cfgcheck.h"
#include "cm_cfgfile.h"
#include "cm_context.h"
#include "cm_files.h"
#include "cm_firmware.h"
#include "cm_roaming.h"
#include "cm_join.h"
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
int wait_as_nobody(const std::function<void()> &fn)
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
// second name of the agent's configuration file leaves it the agent's own
// while it is at the name, and brings no old configuration back once the
// agent removed or replaced it and the user linked it back (and dropped
// the second name, so that one name is left).
TEST_F(Files, SecondNameReplaysNothing)
{
	const std::string held = "/tmp/held";
	fs::remove_all(held);
	ASSERT_TRUE(fs::create_directory(held));
	ASSERT_EQ(chown(held.c_str(), kNobody, kNobody), 0);
	const std::string second = held + "/second";

	// Two names: still the file the agent placed.
	ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"7","time":{"time_zone":"OLD7"}})"));
	ASSERT_EQ(link(CM_CFG_FILE, second.c_str()), 0);
	Json o(cm_readCfgFile());
	EXPECT_NE(o.get(), nullptr) << "the agent's file refused for its second name";
	EXPECT_TRUE(cm_haveCfgFile());
	fs::remove(second);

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
	ASSERT_EQ(wait_as_nobody([&] {
		for (int i = 0;; ++i)
			if (mkdir((held + "/f" + std::to_string(i)).c_str(), 0755) != 0)
				_exit(errno == ENOSPC ? 0 : 1);
	}),
		  0);
	EXPECT_TRUE(cm_removeOwnFile(path.c_str()));
	EXPECT_FALSE(fs::exists(path));
	ASSERT_EQ(wait_as_nobody([&] {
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

// Entries of root's that what the writes took out of names left in /tmp:
// in the folders of leftovers and the writes' own folders beside the names.
size_t roots_entries_in_tmp()
{
	size_t n = 0;
	for (const std::string &name : roots_folders_in_tmp()) {
		std::error_code ec;
		for (auto it = fs::recursive_directory_iterator("/tmp/" + name, ec);
		     !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
			++n;
		++n;
	}
	return n;
}

// The stations of a station-event pile.
size_t stations_in(json_object *pile)
{
	size_t n = 0;
	json_object_object_foreach(pile, node, bands)
	{
		(void)node;
		if (!json_object_is_type(bands, json_type_object))
			continue;
		json_object_object_foreach(bands, band, stations)
		{
			(void)band;
			if (json_object_is_type(stations, json_type_object))
				n += static_cast<size_t>(json_object_object_length(stations));
		}
	}
	return n;
}

std::string station_event(int i)
{
	char msg[128];
	std::snprintf(msg, sizeof(msg), R"({"wevent":{"eid":1,"mac_addr":"06:00:00:00:01:%02X","if_name":"eth5"}})", i);
	return msg;
}

// A folder of nobody's in /tmp, made afresh.
std::string nobodys_folder(const std::string &path)
{
	fs::remove_all(path);
	EXPECT_TRUE(fs::create_directory(path));
	EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
	return path;
}

// /tmp made 2 MB larger than what it holds, then filled to the last block by
// a file of nobody's (/tmp/filler/f): the mount option that gives /tmp its
// whole size back, or empty when the file system could not be made full.
std::string fill_tmp_as_nobody()
{
	struct statfs was;
	if (statfs("/tmp", &was) != 0)
		return "";
	const unsigned long long used = (was.f_blocks - was.f_bfree) * static_cast<unsigned long long>(was.f_bsize);
	const std::string small = "size=" + std::to_string(used + 2 * 1024 * 1024);
	if (mount(nullptr, "/tmp", nullptr, MS_REMOUNT, small.c_str()) != 0)
		return "";
	const std::string whole = "size=" + std::to_string(was.f_blocks * static_cast<unsigned long long>(was.f_bsize));
	const std::string filler = nobodys_folder("/tmp/filler") + "/f";
	if (wait_as_nobody([&] {
		    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
		    const std::string block(4096, 'x');
		    while (write(fd, block.data(), block.size()) > 0)
			    ;
		    _exit(errno == ENOSPC ? 0 : 1);
	    }) != 0)
		return "";
	return whole;
}

// Where the kernel lets users link other users' files (root makes the
// links here in their place), a second name of each of the agent's files
// that carry what the master has not had yet costs nothing: a compiled
// loop keeps linking and unlinking the file at the name, and each time the
// agent is about to read one back a second name of it is made for sure.
// 50 station joins, 50 changed settings (one of them changed each time)
// and 60 configurations pushed by the master are all there when read, and
// every configuration saved is applied.
TEST_F(Files, SecondNameLosesNothing)
{
	const std::string held = nobodys_folder("/tmp/held");
	int kept = 0;
	auto second_name = [&](const char *path) {
		ASSERT_EQ(link(path, (held + "/k" + std::to_string(kept++)).c_str()), 0) << path;
	};
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	nvram_set("sw_mode", "1");
	nvram_set("re_mode", "0");
	cm_weventForgetMasterForTest();
	fs::remove(CM_CHANGED_CFG_FILE);

	size_t stations = 0, settings = 0, applied = 0;
	std::string newest;
	{
		Takers loops({"linkloop"}, CM_WCLIENT_LIST_FILE, held, true);
		ASSERT_EQ(loops.running(), 1u);
		for (int i = 0; i < 50; ++i) {
			cm_weventPacketProcess(station_event(i).c_str());
			second_name(CM_WCLIENT_LIST_FILE);
		}
		Json pile(cm_readWeventPile());
		stations = pile ? stations_in(pile.get()) : 0;
	}
	{
		Takers loops({"linkloop"}, CM_CHANGED_CFG_FILE, held, true);
		ASSERT_EQ(loops.running(), 1u);
		for (int i = 0; i < 50; ++i) {
			Json c(json_tokener_parse(
				("{\"s" + std::to_string(i) + "\":\"1\",\"ho_x\":\"" + std::to_string(i) + "\"}").c_str()));
			cm_mergeChangedConfig(c.get());
			second_name(CM_CHANGED_CFG_FILE);
		}
		Json pending(cm_readChangedConfig());
		json_object *ho = nullptr;
		settings = pending ? static_cast<size_t>(json_object_object_length(pending.get())) : 0;
		if (pending && json_object_object_get_ex(pending.get(), "ho_x", &ho))
			newest = json_object_get_string(ho);
	}
	{
		Takers loops({"linkloop"}, CM_CFG_FILE, held, true);
		ASSERT_EQ(loops.running(), 1u);
		for (int i = 0; i < 60; ++i) {
			const std::string ver = std::to_string(100 + i);
			nvram_set("cfg_ver", "1");
			if (!cm_checkCfgInfo(("{\"cfg_ver\":\"" + ver + "\"}").c_str()))
				continue;
			second_name(CM_CFG_FILE);
			cm_applyCfgAction(0);
			if (setting("cfg_ver") == ver)
				++applied;
			cm_removeCfgFile();
		}
	}
	EXPECT_EQ(stations, 50u) << "station joins in the pile";
	EXPECT_EQ(settings, 51u) << "changed settings pending";
	EXPECT_EQ(newest, "49") << "the newest value of a setting changed 50 times";
	EXPECT_EQ(applied, 60u) << "configurations saved and applied";
	fs::remove_all(held);
	fs::remove(CM_CHANGED_CFG_FILE);
	cm_removeOwnFile(CM_WCLIENT_LIST_FILE);
}

// Runs fn in a child process, an earlier start of the agent (as root).
void earlier_start(const std::function<void()> &fn)
{
	const pid_t pid = fork();
	if (pid == 0) {
		fn();
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = -1;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_EQ(status, 0) << "the earlier start failed";
	// What a new start of the agent knows: only what the record says.
	cm_filesRestartForTest();
}

// Across a restart of the agent: the files an earlier start placed are the
// agent's own, whatever second names they have got since, and pending
// settings and events are read and sent. A second name another user made
// of them before the restart brings nothing back once they left their
// names after it.
TEST_F(Files, RestartKnowsTheFilesPlaced)
{
	const std::string held = nobodys_folder("/tmp/held");
	fs::remove(CM_CHANGED_CFG_FILE);
	// The honest case, and the same with a second name made after the
	// restart.
	for (const bool linked : {false, true}) {
		earlier_start([] {
			Json c(json_tokener_parse(R"({"ho_x":"5"})"));
			cm_mergeChangedConfig(c.get());
			Json pile(json_tokener_parse(
				R"({"02:4E:00:00:00:02":{"wl1":{"06:00:00:00:01:01":{"ts":1,"event":1}}}})"));
			ASSERT_TRUE(cm_saveWeventPile(pile.get()));
			ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"77"})"));
		});
		if (linked) {
			for (const char *p : {CM_CHANGED_CFG_FILE, CM_WCLIENT_LIST_FILE, CM_CFG_FILE})
				ASSERT_EQ(link(p, (held + "/" + fs::path(p).filename().string()).c_str()), 0);
		}
		Json pending(cm_readChangedConfig());
		Json pile(cm_readWeventPile());
		Json cfg(cm_readCfgFile());
		EXPECT_NE(pending.get(), nullptr) << "pending settings after a restart, linked " << linked;
		EXPECT_NE(pile.get(), nullptr) << "station events after a restart, linked " << linked;
		EXPECT_NE(cfg.get(), nullptr) << "configuration after a restart, linked " << linked;
		EXPECT_TRUE(cm_haveCfgFile()) << linked;
		cm_removeCfgFile();
		cm_removeOwnFile(CM_WCLIENT_LIST_FILE);
		cm_ackChangedConfig(pending.get());
		EXPECT_FALSE(fs::exists(CM_CHANGED_CFG_FILE)) << linked;
		for (const auto &e : fs::directory_iterator(held))
			EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path() << " kept whole";
		for (const auto &e : fs::directory_iterator(held))
			fs::remove(e.path());
	}

	// The second name made before the restart: the agent replaces the file
	// and removes it after the restart; linked back, it is nothing.
	const std::string second = held + "/second";
	earlier_start([&] {
		Json c(json_tokener_parse(R"({"ho_x":"old"})"));
		cm_mergeChangedConfig(c.get());
		ASSERT_EQ(link(CM_CHANGED_CFG_FILE, second.c_str()), 0);
	});
	Json c(json_tokener_parse(R"({"ho_x":"new"})"));
	cm_mergeChangedConfig(c.get());
	Json sent(cm_readChangedConfig());
	ASSERT_NE(sent.get(), nullptr);
	EXPECT_EQ(std::string(json_object_to_json_string_ext(sent.get(), JSON_C_TO_STRING_PLAIN)), R"({"ho_x":"new"})");
	cm_ackChangedConfig(sent.get());
	ASSERT_FALSE(fs::exists(CM_CHANGED_CFG_FILE));
	EXPECT_EQ(fs::file_size(second), 0u) << "the user kept the old version whole";
	ASSERT_EQ(link(second.c_str(), CM_CHANGED_CFG_FILE), 0);
	ASSERT_EQ(unlink(second.c_str()), 0);
	Json back(cm_readChangedConfig());
	EXPECT_FALSE(back && json_object_object_length(back.get()) > 0)
		<< "read back: " << json_object_to_json_string(back.get());
	fs::remove(CM_CHANGED_CFG_FILE);
	fs::remove_all(held);
}

// The agent's files that it removes with a plain unlink elsewhere: the
// private configuration the master's join answer leaves for other programs
// is removed as the agent removes its files, and a second name kept of it
// is empty.
TEST_F(Files, RemovedFilesLeaveNothingInASecondName)
{
	const std::string held = nobodys_folder("/tmp/held");
	const std::string second = held + "/second";
	cm_handleJoinReturnData(R"({"private_feature":{"x":1}})");
	ASSERT_TRUE(fs::exists(CM_PRIVATE_CFG_FILE));
	ASSERT_EQ(link(CM_PRIVATE_CFG_FILE, second.c_str()), 0);
	cm_handleJoinReturnData("{}");
	EXPECT_FALSE(fs::exists(CM_PRIVATE_CFG_FILE));
	EXPECT_EQ(fs::file_size(second), 0u) << "the private configuration kept whole";
	fs::remove_all(held);
}

// A file system filled by a user (2 MB tmpfs): a changed setting and a
// station event that cannot be written are kept in memory, read back from
// there, and written out once there is room; the log says so.
TEST_F(Files, FullFileSystemKeepsPendingDataInMemory)
{
	const std::string whole = fill_tmp_as_nobody();
	ASSERT_FALSE(whole.empty()) << "/tmp could not be filled";
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	fs::remove(CM_CHANGED_CFG_FILE);
	cm_removeOwnFile(CM_WCLIENT_LIST_FILE);

	Json c(json_tokener_parse(R"({"ho_x":"full"})"));
	cm_mergeChangedConfig(c.get());
	cm_weventPacketProcess(station_event(7).c_str());
	Json pending(cm_readChangedConfig());
	Json pile(cm_readWeventPile());
	EXPECT_FALSE(fs::exists(CM_CHANGED_CFG_FILE));
	ASSERT_NE(pending.get(), nullptr) << "the change was lost";
	EXPECT_EQ(std::string(json_object_to_json_string_ext(pending.get(), JSON_C_TO_STRING_PLAIN)), R"({"ho_x":"full"})");
	EXPECT_EQ(pile ? stations_in(pile.get()) : 0, 1u) << "the station event was lost";

	// Room again: the next read writes them out (and the log, which the
	// full file system kept out of /tmp/console until now, says so).
	fs::remove("/tmp/filler/f");
	pending.reset(cm_readChangedConfig());
	pile.reset(cm_readWeventPile());
	const std::string log = read_file("/tmp/console");
	for (const char *line : {"/tmp/changed_cfg.json written, no longer kept in memory",
				 "/tmp/wclientlist.json written, no longer kept in memory"})
		EXPECT_NE(log.find(line), std::string::npos) << line;
	EXPECT_NE(read_file(CM_CHANGED_CFG_FILE).find(R"("ho_x":"full")"), std::string::npos);
	EXPECT_NE(read_file(CM_WCLIENT_LIST_FILE).find("06:00:00:00:01:07"), std::string::npos);
	cm_ackChangedConfig(pending.get());
	EXPECT_FALSE(fs::exists(CM_CHANGED_CFG_FILE));
	Json none(cm_readChangedConfig());
	EXPECT_EQ(none.get(), nullptr) << "taken settings came back from memory";
	cm_removeOwnFile(CM_WCLIENT_LIST_FILE);
	fs::remove_all("/tmp/filler");
	ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, whole.c_str()), 0);
}

// An honest reader of a file the agent writes on a free name (the pid
// file, a file written, removed and written again) sees the file or
// nothing, never a directory; nothing contests the name, and the log does
// not say it does.
TEST_F(Files, HonestReaderNeverSeesADirectory)
{
	const char *path = CM_PID_FILE;
	std::atomic<bool> stop{false};
	std::atomic<long> dirs{0}, files{0}, wrong{0};
	std::thread reader([&] {
		while (!stop) {
			const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			if (fd < 0)
				continue;
			struct stat st;
			char buf[16];
			if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
				++dirs;
			} else {
				++files;
				if (read(fd, buf, sizeof(buf)) != 4 || std::memcmp(buf, "4242", 4) != 0)
					++wrong;
			}
			close(fd);
		}
	});
	int failed = 0;
	for (int i = 0; i < 3000; ++i) {
		if (!cm_writeFileAtomic(path, "4242", 0644))
			++failed;
		cm_removeOwnFile(path);
	}
	stop = true;
	reader.join();
	std::printf("the reader opened the file %ld times\n", files.load());
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(dirs.load(), 0) << "a directory at the name";
	EXPECT_EQ(wrong.load(), 0) << "a file not whole";
	EXPECT_EQ(read_file("/tmp/console").find("is contested"), std::string::npos);
}

// nobody plants a tree at the name of the agent's file before a write: the
// one it got back from an earlier write (renamed back onto the name) or,
// when it has none, a new one made by make in a folder of its own.
void plant(const char *path, const std::function<void(int dirFd)> &make)
{
	ASSERT_EQ(wait_as_nobody([&] {
		const std::string prefix = fs::path(path).filename().string() + ".left.";
		for (const auto &e : fs::directory_iterator("/tmp")) {
			struct stat st;
			if (e.path().filename().string().rfind(prefix, 0) == 0 && lstat(e.path().c_str(), &st) == 0 &&
			    st.st_uid == kNobody && rename(e.path().c_str(), path) == 0)
				_exit(0);
		}
		const std::string own = "/tmp/planter";
		mkdir(own.c_str(), 0755);
		const std::string tree = own + "/tree";
		if (mkdir(tree.c_str(), 0755) != 0)
			_exit(1);
		const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
		make(fd);
		close(fd);
		_exit(rename(tree.c_str(), path) == 0 ? 0 : 2);
	}),
		  0);
}

// Trees a user plants at the name before each write, too large (65,000
// files) or too deep (5,000 levels) to remove in one write: each write
// looks at a bounded number of entries, the rest goes back to its owner,
// and nothing of it piles up as root's.
TEST_F(Files, LeftoversAreBounded)
{
	struct Case {
		const char *what;
		std::function<void(int)> make;
	} cases[] = {
		{"65,000 files",
		 [](int fd) {
			 for (int i = 0; i < 65000; ++i)
				 close(openat(fd, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0644));
		 }},
		{"5,000 levels",
		 [](int fd) {
			 int at = dup(fd);
			 for (int i = 0; i < 5000; ++i) {
				 mkdirat(at, "d", 0755);
				 const int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
				 close(at);
				 at = next;
			 }
			 close(at);
		 }},
	};
	for (const Case &c : cases) {
		cm_filesMostWorkForTest();
		size_t mostRoots = 0;
		double slowest = 0;
		for (int i = 0; i < 8; ++i) {
			// The name is free when the user plants, as after the agent
			// applied a configuration.
			cm_removeCfgFile();
			plant(CM_CFG_FILE, c.make);
			const auto start = std::chrono::steady_clock::now();
			ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"tree"})")) << c.what << " " << i;
			slowest = std::max(slowest,
					   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
			EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(CM_CFG_FILE))) << c.what;
			mostRoots = std::max(mostRoots, roots_entries_in_tmp());
		}
		const size_t work = cm_filesMostWorkForTest();
		std::printf("%s: most entries looked at by a write %zu, most entries of root's left %zu, "
			    "slowest write %.3f s\n",
			    c.what, work, mostRoots, slowest);
		EXPECT_LE(work, 1024u) << c.what << ": entries one write looked at";
		EXPECT_GT(work, 0u) << c.what << ": the writes removed nothing";
		EXPECT_EQ(mostRoots, 0u) << c.what << ": entries of root's left in /tmp";
		cm_removeCfgFile();
		for (const auto &e : fs::directory_iterator("/tmp"))
			if (e.path().filename().string().rfind("cfg.json.left.", 0) == 0)
				fs::remove_all(e.path());
		fs::remove_all("/tmp/planter");
	}
}

// What an earlier start of the agent could not remove at once (here a tree
// of the agent's own user at the name, larger than one write's share) is
// removed by the writes after a restart, a share each.
TEST_F(Files, LeftoversOfAnEarlierStartAreRemoved)
{
	earlier_start([] {
		fs::create_directory(CM_CFG_FILE);
		for (int i = 0; i < 5000; ++i)
			close(open((std::string(CM_CFG_FILE "/") + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"before"})"));
		ASSERT_FALSE(roots_folders_in_tmp().empty()) << "everything removed at once: the test tests nothing";
	});
	const size_t left = roots_entries_in_tmp();
	int writes = 0;
	while (!roots_folders_in_tmp().empty() && writes < 40) {
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"after"})"));
		++writes;
	}
	std::printf("%zu entries left by the earlier start went over %d writes\n", left, writes);
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << "after " << writes << " writes";
	EXPECT_NE(read_file("/tmp/console").find("leftovers of an earlier start"), std::string::npos);
	cm_removeCfgFile();
}

} // namespace

// A file the agent did not place that looks like one it did: the user
// nobody, after the agent removed its file, writes the name again with the
// same size and sets the modification time to the very nanosecond the
// agent's file had; nobody also makes and removes files as fast as a
// compiled loop can, waiting for the removed file's inode number to come
// back; and a copy of root's own with the same size and time (another
// root program's file, which nobody could only hope to find). None is read
// as the agent's, also after a restart of the agent.
TEST_F(Files, AFileLikeThePlacedOneIsNotTheAgents)
{
	const char *path = "/tmp/lookalike.json";
	const std::string text = R"({"cfg_ver":"7"})";
	ASSERT_TRUE(cm_writeFileAtomic(path, text, 0644));
	struct stat placed;
	ASSERT_EQ(stat(path, &placed), 0);
	ASSERT_TRUE(cm_removeOwnFile(path));
	const std::string forged(text.size(), 'x');
	// The inode number again: nobody's files, made and removed at the name.
	std::atomic<long> *seen = static_cast<std::atomic<long> *>(
		mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(seen, MAP_FAILED);
	seen[0] = 0;
	seen[1] = 0;
	ASSERT_EQ(wait_as_nobody([&] {
		for (long i = 0; i < 200000; ++i) {
			const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
			if (fd < 0)
				_exit(4);
			struct stat st;
			fstat(fd, &st);
			++seen[0];
			const bool same = st.st_ino == placed.st_ino && st.st_dev == placed.st_dev;
			if (same) {
				++seen[1];
				(void)!write(fd, forged.data(), forged.size());
				const struct timespec t[2] = {placed.st_atim, placed.st_mtim};
				futimens(fd, t);
			}
			close(fd);
			if (same)
				break;
			unlink(path);
		}
		// Whatever came, the last word: the same size and time at the name.
		const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		(void)!write(fd, forged.data(), forged.size());
		const struct timespec t[2] = {placed.st_atim, placed.st_mtim};
		futimens(fd, t);
		close(fd);
	}),
		  0);
	struct stat st;
	ASSERT_EQ(stat(path, &st), 0);
	ASSERT_EQ(st.st_size, placed.st_size);
	ASSERT_EQ(st.st_mtim.tv_nsec, placed.st_mtim.tv_nsec);
	std::string got;
	for (int restart = 0; restart < 2; ++restart) {
		SCOPED_TRACE(restart ? "after a restart" : "before a restart");
		EXPECT_FALSE(cm_isOwnFile(path));
		EXPECT_FALSE(cm_readOwnFile(path, 4096, &got)) << got;
		cm_filesRestartForTest();
	}
	// Root's own copy: the size and time, another inode.
	ASSERT_EQ(unlink(path), 0);
	{
		const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
		const struct timespec t[2] = {placed.st_atim, placed.st_mtim};
		ASSERT_EQ(futimens(fd, t), 0);
		close(fd);
	}
	EXPECT_FALSE(cm_readOwnFile(path, 4096, &got)) << got;
	std::printf("nobody made %ld files at the name, %ld with the removed file's inode number\n", seen[0].load(),
		    seen[1].load());
	munmap(seen, 2 * sizeof(std::atomic<long>));
	unlink(path);
}

namespace {

// A write killed (SIGKILL) in the middle leaves its own folder beside the
// name, with the new file or what it took out of the name in it. A new
// start removes it over the next writes, a share each, however much was
// put in it: here 20,000 files and a chain of 300 folders, as a tree
// another user kept at the name would be once taken out.
TEST_F(Files, FoldersOfAWriteKilledMidwayAreRemovedAfterARestart)
{
	cm_removeCfgFile();
	const std::string big = R"({"cfg_ver":"big","pad":")" + std::string(512 * 1024, 'x') + "\"}";
	std::vector<std::string> left;
	int kills = 0;
	for (; kills < 200 && left.empty(); ++kills) {
		const pid_t pid = fork();
		if (pid == 0) {
			for (;;)
				cm_checkCfgInfo(big.c_str());
		}
		// Killed as soon as one of its writes is seen under way.
		for (int i = 0; i < 100000 && roots_folders_in_tmp().empty(); ++i)
			std::this_thread::yield();
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		left = roots_folders_in_tmp();
	}
	ASSERT_FALSE(left.empty()) << "no write was killed midway in " << kills << " tries: the test tests nothing";
	const std::string held = "/tmp/" + left.front();
	for (int i = 0; i < 20000; ++i)
		close(open((held + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
	std::string deep = held;
	for (int i = 0; i < 300; ++i) {
		deep += "/d";
		ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	}
	const size_t planted = roots_entries_in_tmp();

	cm_filesRestartForTest();
	cm_filesMostWorkForTest();
	int writes = 0;
	while (!roots_folders_in_tmp().empty() && writes < 200) {
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"after"})"));
		++writes;
	}
	const size_t work = cm_filesMostWorkForTest();
	std::printf("%d kills, %zu entries left by them went over %d writes, most entries looked at by a write %zu\n",
		    kills, planted, writes, work);
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << "after " << writes << " writes";
	EXPECT_LE(work, 1024u) << "entries one write looked at";
	EXPECT_NE(read_file("/tmp/console").find("in the middle of a write"), std::string::npos);
	// The writes after the restart are whole and read back.
	Json cfg(cm_readCfgFile());
	json_object *v = nullptr;
	ASSERT_TRUE(cfg && json_object_object_get_ex(cfg.get(), "cfg_ver", &v));
	EXPECT_STREQ(json_object_get_string(v), "after");
	cm_removeCfgFile();
}

} // namespace

namespace {

// Files other programs write and the agent removes once done with them (the
// firmware image, the beacon report of a station): whatever a local user
// put at the name (a folder with files in it, a FIFO, a link) leaves with
// it, so the program that writes the file next finds the name free. The
// honest twin: root's own file there goes too.
TEST_F(Files, FilesOfOtherProgramsLeaveWhateverIsAtTheName)
{
	const char *sta = "06:00:00:00:0A:01";
	const std::string report = std::string(CM_ROAMING_DIR) + sta + "_bcn_rpt";
	struct Remover {
		const char *what;
		std::string path;
		std::function<void()> done;
	} removers[] = {
		{"firmware image", CM_FW_IMAGE, [] { cm_doFirmwareUpgrade(); }},
		{"beacon report", report, [sta] { cm_selectApCandidatebyBeaconReport(sta); }},
	};
	struct Thing {
		const char *what;
		bool byNobody;
		std::function<void(const std::string &)> make;
	} things[] = {
		{"root's file", false,
		 [](const std::string &p) { ASSERT_TRUE(cm_writeFileAtomic(p.c_str(), "{}", 0644)); }},
		{"nobody's folder with files", true,
		 [](const std::string &p) {
			 if (mkdir(p.c_str(), 0755) != 0)
				 _exit(1);
			 for (int i = 0; i < 10; ++i)
				 close(open((p + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
		 }},
		{"nobody's FIFO", true, [](const std::string &p) { (void)!mkfifo(p.c_str(), 0644); }},
		{"nobody's link", true, [](const std::string &p) { (void)!symlink("/etc/passwd", p.c_str()); }},
	};
	for (const Remover &r : removers) {
		for (const Thing &t : things) {
			fs::remove_all(r.path);
			nvram_unset("cfg_fwstatus");
			if (t.byNobody)
				ASSERT_EQ(wait_as_nobody([&] { t.make(r.path); }), 0) << r.what << " " << t.what;
			else
				t.make(r.path);
			struct stat st;
			ASSERT_EQ(lstat(r.path.c_str(), &st), 0) << r.what << " " << t.what;
			r.done();
			EXPECT_NE(lstat(r.path.c_str(), &st), 0) << r.what << ": " << t.what << " stays at the name";
			EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << r.what << " " << t.what;
			fs::remove_all(r.path);
		}
	}
	EXPECT_TRUE(fs::exists("/etc/passwd"));
}

} // namespace

namespace {

// Root clears a file another program writes (the firmware image) while
// nobody's compiled loops keep a directory with a file in it, a ready
// directory, a FIFO and a directory coming and going at the name, and a
// loop of root's keeps a second name of a file of root's there (what
// nobody may do where fs.protected_hardlinks=0). Whatever root removes
// goes whole: nothing of root's that lies elsewhere is emptied or changed,
// nobody's files keep their owner, no folder of root's stays in /tmp, and
// no removal does more than one write's share of work. The honest twin:
// the program's own file at the name goes.
TEST_F(Files, FilesOfOtherProgramsRemovedAgainstRacingLoops)
{
	const char *path = CM_FW_IMAGE;
	const std::string keep = "/tmp/precious.d";
	fs::remove_all(path);
	fs::remove_all(keep);
	ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
	const std::string precious = keep + "/file";
	const std::string text = "root's own, linked elsewhere\n";
	{
		std::FILE *f = std::fopen(precious.c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs(text.c_str(), f);
		std::fclose(f);
	}
	struct stat before;
	ASSERT_EQ(stat(precious.c_str(), &before), 0);
	cm_filesMostWorkForTest();
	int removed = 0;
	{
		Takers nobody({"alternate", "rename", "fifo", "mkdir"}, path);
		ASSERT_EQ(nobody.running(), 4u);
		std::atomic<bool> stop{false};
		std::atomic<long> links{0};
		std::thread linker([&] {
			while (!stop.load()) {
				if (link(precious.c_str(), path) == 0) {
					++links;
					unlink(path);
				}
			}
		});
		for (int i = 0; i < 2000; ++i)
			removed += cm_removeOutsideFile(path) ? 1 : 0;
		stop = true;
		linker.join();
		std::printf("2000 removals against 4 loops of nobody's and %ld links of root's: %d reported the name cleared\n",
			    links.load(), removed);
	}
	const size_t work = cm_filesMostWorkForTest();
	struct stat after;
	ASSERT_EQ(stat(precious.c_str(), &after), 0);
	EXPECT_EQ(read_file(precious), text) << "root's file elsewhere was emptied";
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_LE(work, 1024u) << "entries one removal looked at";
	fs::remove_all(path);
	for (const auto &e : fs::directory_iterator("/tmp")) {
		const std::string n = e.path().filename();
		struct stat st;
		if (lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
			EXPECT_NE(n.rfind("linux.trx.", 0), 0u) << n << " stays";
		}
		if (n.rfind("linux.trx.left.", 0) == 0) {
			EXPECT_EQ(st.st_uid, kNobody) << n << " went back to its owner as root's";
		}
	}
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{});
	// The honest twin.
	{
		std::FILE *f = std::fopen(path, "w");
		ASSERT_NE(f, nullptr);
		std::fputs("image", f);
		std::fclose(f);
	}
	EXPECT_TRUE(cm_removeOutsideFile(path));
	struct stat st;
	EXPECT_NE(lstat(path, &st), 0);
	fs::remove_all(keep);
}

} // namespace

namespace {

// Many starts of the agent, each killed in the middle of its first write,
// each leave their write's folder named in the record (here made as such
// starts leave them: as many as the record names at once). The next start
// takes every one of them up before its own writes name theirs, so that
// none is pushed out of the record and left in /tmp for ever.
TEST_F(Files, FoldersOfManyKilledStartsAreAllRemoved)
{
	cm_removeCfgFile();
	ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"before"})"));
	cm_filesRestartForTest();
	std::string record = read_file(CM_FILES_RECORD_DIR "/placed");
	ASSERT_FALSE(record.empty());
	for (int i = 0; i < 64; ++i) {
		char name[64];
		std::snprintf(name, sizeof(name), "%s.k%05d", CM_CFG_FILE, i);
		ASSERT_EQ(mkdir(name, 0700), 0);
		close(open((std::string(name) + "/new").c_str(), O_CREAT | O_WRONLY, 0600));
		record += std::string("H ") + name + "\n";
	}
	{
		std::FILE *f = std::fopen(CM_FILES_RECORD_DIR "/placed", "w");
		ASSERT_NE(f, nullptr);
		std::fputs(record.c_str(), f);
		std::fclose(f);
	}
	cm_filesRestartForTest();
	int writes = 0;
	while (!roots_folders_in_tmp().empty() && writes < 200) {
		ASSERT_TRUE(cm_checkCfgInfo(R"({"cfg_ver":"after"})"));
		++writes;
	}
	EXPECT_EQ(roots_folders_in_tmp(), std::vector<std::string>{}) << "after " << writes << " writes";
	std::printf("64 folders of killed starts removed over %d writes\n", writes);
	cm_removeCfgFile();
}

} // namespace

namespace {

// /tmp filled by a user (2 MB tmpfs): a configuration push still reaches
// the node. The configuration is kept in memory until it can be written,
// applied from there and answered as applied; refusing it would refuse the
// honest master's every retry for as long as the user keeps /tmp full.
// (The router keeps its live settings in memory; the stand-in keeps them
// in /tmp/.nvram, given a file system of its own here.)
TEST_F(Files, PushIsTakenWhenTmpIsFull)
{
	cm_removeCfgFile();
	nvram_set("cfg_ver", "100");
	nvram_set("log_ipaddr", "");
	const std::string live = read_file("/tmp/.nvram/values");
	ASSERT_EQ(mount("nvram", "/tmp/.nvram", "tmpfs", 0, "size=1m"), 0);
	{
		std::FILE *f = std::fopen("/tmp/.nvram/values", "w");
		ASSERT_NE(f, nullptr);
		std::fputs(live.c_str(), f);
		std::fclose(f);
	}
	nvram_store_changed();
	nvram_set("cfg_ver", "100");
	nvram_set("log_ipaddr", "");
	const std::string whole = fill_tmp_as_nobody();
	ASSERT_FALSE(whole.empty()) << "/tmp could not be filled";
	bool saved = false;
	const bool held =
		cm_saveAndApplyCfg(R"({"cfg_ver":"101","logger":{"log_ipaddr":"10.0.0.5","action_script":"restart_logger"}})",
				   1, &saved);
	EXPECT_TRUE(saved);
	EXPECT_TRUE(held);
	EXPECT_EQ(setting("cfg_ver"), "101");
	EXPECT_EQ(setting("log_ipaddr"), "10.0.0.5");
	EXPECT_FALSE(cm_haveCfgFile()) << "the applied configuration still waits";
	fs::remove_all("/tmp/filler");
	ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, whole.c_str()), 0);
	ASSERT_EQ(umount2("/tmp/.nvram", MNT_DETACH), 0);
	nvram_store_changed();
}

} // namespace
