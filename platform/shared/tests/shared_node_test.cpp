// The parts of the platform library that use the node's fixed places or
// signal by name. Runs as the only inhabitant of a node (tools/nsrun).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fwcommon/testfiles.h"
#include "rc.h"
#include "shared.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fwcommon::testing::read_text;

void write_hook(const std::string &name, const std::string &body)
{
	fs::create_directories("/tmp/.rc/hooks");
	std::string p = "/tmp/.rc/hooks/" + name;
	std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
	fs::permissions(p, fs::perms::owner_all);
}

bool wait_for_file(const std::string &p, std::chrono::milliseconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < end) {
		if (fs::exists(p))
			return true;
		std::this_thread::sleep_for(10ms);
	}
	return fs::exists(p);
}

class NodeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Every test starts from a clean node.
		for (const char *d : {"/tmp/.rc", "/tmp/.locks", "/tmp/syslog", "/tmp/console", "/tmp/out"})
			fs::remove_all(d);
		fs::create_directories("/tmp/out");
	}
};

TEST_F(NodeTest, RequestsAreJournalledInOrder)
{
	EXPECT_EQ(notify_rc("restart_wireless"), 0);
	EXPECT_EQ(notify_rc_and_wait("restart_qos;restart_firewall"), 0);
	EXPECT_EQ(notify_rc_and_wait_1min("restart_dnsmasq"), 0);
	EXPECT_EQ(notify_rc("two\nlines\\"), 0);
	EXPECT_EQ(notify_rc(nullptr), -1);
	EXPECT_EQ(read_text("/tmp/.rc/journal"),
		  "notify_rc restart_wireless\n"
		  "notify_rc_and_wait restart_qos;restart_firewall\n"
		  "notify_rc_and_wait_1min restart_dnsmasq\n"
		  "notify_rc two\\nlines\\\\\n");
}

TEST_F(NodeTest, HooksRunPerActionWithArgv)
{
	write_hook("restart_a", "echo \"$0 $1 $#\" >> /tmp/out/log");
	write_hook("restart_b", "echo \"b $1\" >> /tmp/out/log");
	EXPECT_EQ(notify_rc_and_wait("restart_a; restart_b ;restart_none;restart_a"), 0);
	EXPECT_EQ(read_text("/tmp/out/log"),
		  "/tmp/.rc/hooks/restart_a restart_a 1\n"
		  "b restart_b\n"
		  "/tmp/.rc/hooks/restart_a restart_a 1\n");
}

TEST_F(NodeTest, ActionWordsAfterTheFirstAreArguments)
{
	write_hook("start_webs_upgrade", "echo \"$# $1 $2\" >> /tmp/out/log");
	EXPECT_EQ(notify_rc_and_wait("stop_upgrade;start_webs_upgrade 1; start_webs_upgrade  2 "), 0);
	EXPECT_EQ(notify_rc_and_wait("start_webs_upgrade $(id);start_webs_upgrade a/b"), 0);
	EXPECT_EQ(read_text("/tmp/out/log"), "2 start_webs_upgrade 1\n2 start_webs_upgrade 2\n");
}

TEST_F(NodeTest, OnlyTheWaitingCallsWait)
{
	// The first hook holds until the test lets it go: notify_rc comes back
	// while it still holds (a call that waited would find no gate and the
	// hook would end by its own time limit, saying so).
	write_hook("gated", "i=0; while [ ! -e /tmp/out/gate ]; do i=$((i + 1));"
			    " [ $i -gt 6000 ] && { echo timeout > /tmp/out/gated.done; exit 0; }; sleep 0.01; done;"
			    " echo released > /tmp/out/gated.done");
	EXPECT_EQ(notify_rc("gated"), 0);
	EXPECT_FALSE(fs::exists("/tmp/out/gated.done"));
	std::ofstream("/tmp/out/gate").close();
	EXPECT_TRUE(wait_for_file("/tmp/out/gated.done", 120s));
	// (the hook writes its word and then ends: wait for the whole line)
	for (int i = 0; i < 1000 && read_text("/tmp/out/gated.done").empty(); ++i)
		std::this_thread::sleep_for(10ms);
	EXPECT_EQ(read_text("/tmp/out/gated.done"), "released\n");

	write_hook("slow", "sleep 0.5; touch /tmp/out/$1.done");
	EXPECT_EQ(notify_rc_and_wait("slow"), 0);
	EXPECT_TRUE(fs::exists("/tmp/out/slow.done"));
	fs::remove("/tmp/out/slow.done");
	EXPECT_EQ(notify_rc_and_wait_1min("slow"), 0);
	EXPECT_TRUE(fs::exists("/tmp/out/slow.done"));
}

extern "C" void note_signal(int) {}

// Signals that break the wait (a daemon's timers, its children ending) do not
// stretch the limit: the wait ends at its limit, the hook still running.
// Followed here with a limit of a few seconds; notify_rc_and_wait_1min's is
// the minute, through the same wait.
TEST_F(NodeTest, WaitEndsAtItsLimitDespiteSignals)
{
	EXPECT_EQ(platform::kRcWait1minMs, 60 * 1000);
	const auto limit = 3s;
	write_hook("hang", "echo $$ > /tmp/out/hang.pid; exec sleep 90");
	struct sigaction sa;
	std::memset(&sa, 0, sizeof sa);
	sa.sa_handler = note_signal; // no SA_RESTART: poll returns EINTR
	struct sigaction old;
	ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
	const pthread_t waiter = pthread_self();
	std::atomic<bool> done{false};
	std::atomic<int> sent{0};
	// Many signals within the limit: a wait that counted again from each
	// break would last until the hook ends.
	std::thread storm([&] {
		while (!done) {
			pthread_kill(waiter, SIGUSR2);
			++sent;
			std::this_thread::sleep_for(100ms);
		}
	});
	auto start = std::chrono::steady_clock::now();
	errno = 0;
	int r = platform::rc_request_and_wait(
		"notify_rc_and_wait_1min", "hang",
		static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
	int err = errno;
	auto took = std::chrono::steady_clock::now() - start;
	done = true;
	storm.join();
	sigaction(SIGUSR2, &old, nullptr);
	EXPECT_GT(sent.load(), 1);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, ETIMEDOUT);
	// Not before the limit.
	EXPECT_GE(took, limit);
	// Ended by the limit, not by the hook (it sleeps 90 s): it still runs.
	ASSERT_TRUE(wait_for_file("/tmp/out/hang.pid", 60s));
	EXPECT_EQ(kill_pidfile_s("/tmp/out/hang.pid", SIGKILL), 0);
	EXPECT_EQ(read_text("/tmp/.rc/journal"), "notify_rc_and_wait_1min hang\n");
}

TEST_F(NodeTest, ActionNamesCannotReachOtherPrograms)
{
	fs::create_directories("/tmp/.rc/hooks");
	std::ofstream("/tmp/.rc/evil") << "#!/bin/sh\ntouch /tmp/out/evil\n";
	fs::permissions("/tmp/.rc/evil", fs::perms::owner_all);
	write_hook(".hidden", "touch /tmp/out/hidden");
	EXPECT_EQ(notify_rc_and_wait("../evil;.hidden;/tmp/.rc/evil;a b"), 0);
	EXPECT_FALSE(fs::exists("/tmp/out/evil"));
	EXPECT_FALSE(fs::exists("/tmp/out/hidden"));
	EXPECT_EQ(read_text("/tmp/.rc/journal"), "notify_rc_and_wait ../evil;.hidden;/tmp/.rc/evil;a b\n");
}

TEST_F(NodeTest, LocksExcludeThreadsAndProcesses)
{
	int h = file_lock("networkmap");
	ASSERT_GE(h, 0);
	std::atomic<bool> got{false};
	std::thread other([&] {
		int h2 = file_lock("networkmap");
		got = true;
		file_unlock(h2);
	});
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(got);
	file_unlock(h);
	other.join();
	EXPECT_TRUE(got);

	int ready[2];
	ASSERT_EQ(::pipe(ready), 0);
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int c = file_lock("networkmap");
		char x = c >= 0 ? 'y' : 'n';
		if (::write(ready[1], &x, 1) != 1)
			::_exit(1);
		::usleep(300 * 1000);
		::close(::open("/tmp/out/child-let-go", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		file_unlock(c);
		::_exit(0);
	}
	char x = 0;
	ASSERT_EQ(::read(ready[0], &x, 1), 1);
	ASSERT_EQ(x, 'y');
	// The child marks the end of its hold just before it lets go: who
	// takes the lock after it finds the mark.
	h = file_lock("networkmap");
	EXPECT_TRUE(fs::exists("/tmp/out/child-let-go"));
	file_unlock(h);
	::waitpid(child, nullptr, 0);
	::close(ready[0]);
	::close(ready[1]);
	EXPECT_TRUE(fs::exists("/tmp/.locks/networkmap"));
	file_unlock(-1); // harmless
}

TEST_F(NodeTest, LockNamesArePlainNames)
{
	for (const char *bad : {"", ".", "..", "../x", "a/b", "/tmp/x"}) {
		errno = 0;
		EXPECT_EQ(file_lock(bad), -1) << bad;
		EXPECT_EQ(errno, EINVAL) << bad;
	}
	EXPECT_EQ(file_lock(nullptr), -1);
	EXPECT_EQ(file_lock(std::string(201, 'n').c_str()), -1);
}

TEST_F(NodeTest, ConsoleAndLogs)
{
	EXPECT_EQ(cprintf("[%s(%d)]:%s\n", "cm_task", 42, "cm start"), 23);
	EXPECT_EQ(cprintf("second %s", "line"), 11);
	EXPECT_EQ(read_text("/tmp/console"), "[cm_task(42)]:cm start\nsecond line");

	zozurivevidivar(6, "confluo.log", 0, 1, 0, "[%s(%d)]:%s", "cm_start", 7, "restart_firewall");
	zozurivevidivar(6, "confluo.log", 0, 1, 0, "second\n");
	zozurivevidivar(6, "nbr.log", 0, 1, 0, "[%s][%s(%d)]:x", "nodeagent", "f", 1);
	fs::create_directories("/jffs/.sys/confluo");
	zozurivevidivar(6, "/jffs/.sys/confluo/cfg_dbg.log", 0, 1, 0, "milestone %d", 3);

	std::istringstream confluo(read_text("/tmp/syslog/confluo.log"));
	std::string l1, l2, l3;
	ASSERT_TRUE(std::getline(confluo, l1));
	ASSERT_TRUE(std::getline(confluo, l2));
	EXPECT_FALSE(std::getline(confluo, l3));
	// "YYYY-MM-DD hh:mm:ss 6 message"
	ASSERT_GT(l1.size(), 20u);
	EXPECT_EQ(l1.substr(20), "6 [cm_start(7)]:restart_firewall");
	EXPECT_EQ(l2.substr(20), "6 second");
	EXPECT_EQ(read_text("/tmp/syslog/nbr.log").substr(20), "6 [nodeagent][f(1)]:x\n");
	EXPECT_EQ(read_text("/jffs/.sys/confluo/cfg_dbg.log").substr(20), "6 milestone 3\n");

	for (const char *bad : {"../escaped.log", "a/b.log", "", ".."})
		zozurivevidivar(6, bad, 0, 1, 0, "nothing");
	zozurivevidivar(6, nullptr, 0, 1, 0, "nothing");
	EXPECT_FALSE(fs::exists("/tmp/escaped.log"));
	EXPECT_EQ(std::distance(fs::directory_iterator("/tmp/syslog"), fs::directory_iterator()), 2);
}

TEST_F(NodeTest, ProcessesByName)
{
	const char *argv[] = {"/bin/sleep", "30", nullptr};
	pid_t pid = 0;
	ASSERT_EQ(_eval(const_cast<char *const *>(argv), nullptr, 0, &pid), 0);
	// Give the child time to exec.
	for (int i = 0; i < 200 && !pids("sleep"); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_EQ(pids("sleep"), 1);
	EXPECT_EQ(pids("/bin/sleep"), 1);
	EXPECT_EQ(pids("slee"), 0);
	EXPECT_EQ(pids(""), 0);
	EXPECT_EQ(pids(nullptr), 0);

	EXPECT_EQ(killall("sleep", SIGTERM), 0);
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGTERM);
	EXPECT_EQ(pids("sleep"), 0);
	errno = 0;
	EXPECT_EQ(killall("sleep", SIGTERM), -1);
	EXPECT_EQ(errno, ESRCH);

	// The caller is found by pids but never signalled by killall.
	char self[64] = "";
	ASSERT_GT(f_read_string("/proc/self/comm", self, sizeof self), 0);
	self[std::strcspn(self, "\n")] = '\0';
	EXPECT_EQ(pids(self), 1);
	EXPECT_EQ(killall(self, SIGTERM), -1);
}

} // namespace
