// The parts of the platform library that use no fixed place of the node.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwcommon/testfiles.h"
#include "shared.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public fwcommon::testing::TempDirTest {
protected:
	TempDir() : TempDirTest("shared-test") {}
};

using FileTest = TempDir;
using EvalTest = TempDir;
using PidfileTest = TempDir;

// f_write_string returns the bytes it wrote, the newline included ("second" with FW_NEWLINE gives
// 7). A mode of 0 gives a new file 0644 and leaves an existing file's mode as it was (0600 stays
// 0600). A non-zero mode is applied to the file.
TEST_F(FileTest, WriteReplacesAtomicallyAndKeepsTheMode)
{
	const std::string p = path("f");
	EXPECT_EQ(f_write_string(p.c_str(), "first", 0, 0), 5);
	EXPECT_EQ(read(p), "first");
	struct stat st;
	ASSERT_EQ(::stat(p.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
	EXPECT_EQ(f_write_string(p.c_str(), "second", FW_NEWLINE, 0), 7);
	EXPECT_EQ(read(p), "second\n");
	ASSERT_EQ(::stat(p.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(f_write_string(p.c_str(), "third", 0, 0640), 5);
	ASSERT_EQ(::stat(p.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(f_write_string(p.c_str(), "+more", FW_APPEND | FW_NEWLINE, 0), 6);
	EXPECT_EQ(read(p), "third+more\n");
	// Writing empty text still replaces the file: it is left empty and the call returns 0.
	EXPECT_EQ(f_write_string(p.c_str(), "", 0, 0), 0);
	EXPECT_EQ(read(p), "");
	// No temporary file is left behind.
	EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// Each of these calls must fail with -1: a path whose directory is missing, null text, a null path
// and an empty path.
TEST_F(FileTest, WriteFailures)
{
	EXPECT_EQ(f_write_string(path("missing/f").c_str(), "x", 0, 0), -1);
	EXPECT_EQ(f_write_string(path("f").c_str(), nullptr, 0, 0), -1);
	EXPECT_EQ(f_write_string(nullptr, "x", 0, 0), -1);
	EXPECT_EQ(f_write_string("", "x", 0, 0), -1);
}

TEST_F(FileTest, ReadIsBoundedAndEnded)
{
	const std::string p = path("r");
	ASSERT_EQ(f_write_string(p.c_str(), "abcdef", 0, 0), 6);
	// size is the whole buffer, the terminator included, so at most size - 1 bytes are read. Size
	// 4 yields "abc" and 3; size 1 yields only the terminator and 0.
	struct Case {
		int size;
		int expect;
		const char *text;
	} cases[] = {{64, 6, "abcdef"}, {7, 6, "abcdef"}, {4, 3, "abc"}, {1, 0, ""}};
	for (const auto &c : cases) {
		char buf[64];
		// Filling the buffer with 'x' first proves that the terminator is written by f_read_string
		// and is not left over in the buffer.
		std::memset(buf, 'x', sizeof buf);
		EXPECT_EQ(f_read_string(p.c_str(), buf, c.size), c.expect) << c.size;
		EXPECT_STREQ(buf, c.text) << c.size;
	}
	char buf[8];
	// A missing file, a zero size and a null buffer may return either 0 or a negative value; only
	// a positive count is ruled out.
	EXPECT_LE(f_read_string(path("none").c_str(), buf, sizeof buf), 0);
	EXPECT_LE(f_read_string(p.c_str(), buf, 0), 0);
	EXPECT_LE(f_read_string(p.c_str(), nullptr, 8), 0);
}

TEST_F(FileTest, ExistenceChecks)
{
	const std::string file = path("file"), sub = path("sub"), none = path("none");
	ASSERT_EQ(f_write_string(file.c_str(), "x", 0, 0), 1);
	ASSERT_TRUE(fs::create_directory(sub));
	struct Case {
		const char *path;
		int exists, file, dir;
	} cases[] = {
		{file.c_str(), 1, 1, 0}, {sub.c_str(), 1, 0, 1}, {none.c_str(), 0, 0, 0}, {nullptr, 0, 0, 0}};
	// f_exists accepts files and directories alike, while check_if_file_exist and
	// check_if_dir_exist each accept only their own kind; a null path gives 0 from all three.
	for (const auto &c : cases) {
		EXPECT_EQ(f_exists(c.path), c.exists);
		EXPECT_EQ(check_if_file_exist(c.path), c.file);
		EXPECT_EQ(check_if_dir_exist(c.path), c.dir);
	}
}

TEST_F(EvalTest, ExitStatusAndLookup)
{
	struct Case {
		std::vector<const char *> argv;
		int expect;
	} cases[] = {
		{{"/bin/true"}, 0},
		{{"false"}, 1}, // found through PATH
		{{"/nonexistent/program"}, -1},
		{{"no-such-program-anywhere"}, -1},
	};
	// The terminating null is pushed here, so each argv is complete only inside the loop. expect
	// is the exit status, or -1 when the program cannot be found.
	for (auto &c : cases) {
		c.argv.push_back(nullptr);
		EXPECT_EQ(_eval(const_cast<char *const *>(c.argv.data()), nullptr, 0, nullptr), c.expect)
			<< c.argv[0];
	}
	// A null argv and an argv with no program name both fail with -1.
	EXPECT_EQ(_eval(nullptr, nullptr, 0, nullptr), -1);
	const char *empty[] = {nullptr};
	EXPECT_EQ(_eval(const_cast<char *const *>(empty), nullptr, 0, nullptr), -1);
}

TEST_F(EvalTest, ArgumentsReachTheProgramUntouched)
{
	const std::string out = path("out"), marker = path("marker");
	// A shell would act on sub, the ';', the space and the '*'. They come back verbatim and the
	// marker file is never made, which shows the program is started without a shell.
	const std::string sub = "$(touch " + marker + ")";
	const char *argv[] = {"/usr/bin/printf", "%s|", "a;b", sub.c_str(), "c d", "*", nullptr};
	// A leading '>' truncates the output and '>>' appends to it; a bare path, used below, also
	// truncates, since only one copy remains.
	const std::string trunc = ">" + out, append = ">>" + out;
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), trunc.c_str(), 0, nullptr), 0);
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), append.c_str(), 0, nullptr), 0);
	const std::string once = "a;b|" + sub + "|c d|*|";
	EXPECT_EQ(read(out), once + once);
	EXPECT_FALSE(fs::exists(marker));
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), out.c_str(), 0, nullptr), 0);
	EXPECT_EQ(read(out), once);
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), path("no/dir").c_str(), 0, nullptr), -1);
}

TEST_F(EvalTest, ProgramGetsNoInheritedDescriptors)
{
	// Descriptor 57 stays open across exec unless _eval closes it; the listing ls makes of its own
	// descriptors must not show it.
	int fd = ::open(path("held").c_str(), O_WRONLY | O_CREAT, 0600); // no O_CLOEXEC
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::dup2(fd, 57), 57);
	::close(fd);
	const std::string out = ">" + path("fds");
	const char *argv[] = {"/bin/ls", "/proc/self/fd", nullptr};
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), out.c_str(), 0, nullptr), 0);
	::close(57);
	std::istringstream listing(read(path("fds")));
	std::string entry;
	int count = 0;
	while (listing >> entry) {
		count++;
		EXPECT_NE(entry, "57");
	}
	EXPECT_GE(count, 3);
	EXPECT_LE(count, 4); // 0, 1, 2 and ls's own handle on the folder
}

TEST_F(EvalTest, TimeoutKillsAndBackgroundReturnsThePid)
{
	// Writes only after 5 s: killed at its 1 s limit, it never does.
	const char *argv[] = {"/usr/bin/python3", "-c", "import time; time.sleep(5); print('late', flush=True)",
			      nullptr};
	const std::string out = ">" + path("late");
	auto start = std::chrono::steady_clock::now();
	errno = 0;
	// The limit is 1 s and the program sleeps 5 s. The call gives -1 with errno ETIMEDOUT, and it
	// must not return before about the limit.
	EXPECT_EQ(_eval(const_cast<char *const *>(argv), out.c_str(), 1, nullptr), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)); // its second
	// Killed and reaped before _eval returned: no child is left, and it
	// wrote nothing.
	int left = 0;
	errno = 0;
	// waitpid on any child with WNOHANG reporting ECHILD means this process has no child left at
	// all.
	EXPECT_EQ(::waitpid(-1, &left, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
	EXPECT_EQ(read(path("late")), "");

	const char *quick[] = {"/bin/sleep", "0.1", nullptr};
	pid_t pid = 0;
	// With a pid pointer, _eval reports the child's pid and leaves it unreaped; the waitpid below
	// collects its exit status.
	EXPECT_EQ(_eval(const_cast<char *const *>(quick), nullptr, 0, &pid), 0);
	ASSERT_GT(pid, 0);
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PidfileTest, SignalsTheNamedProcessOnly)
{
	// The child sits in pause() until a signal ends it, so its death below can come only from
	// kill_pidfile_s.
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		::pause();
		::_exit(0);
	}
	const std::string pidfile = path("x.pid");
	// Every one of these contents must be refused and the child must stay alive: empty or blank
	// text, non-digits, trailing junk, a number too large, and the pids -1, 0 and 1.
	const std::vector<std::string> bad = {"", "abc", "-1", "0", "1", "12abc", "99999999999999999999", " "};
	for (const auto &content : bad) {
		ASSERT_GE(f_write_string(pidfile.c_str(), content.c_str(), 0, 0), 0);
		EXPECT_EQ(kill_pidfile_s(pidfile.c_str(), SIGTERM), -1) << content;
	}
	EXPECT_EQ(kill_pidfile_s(path("none").c_str(), SIGTERM), -1);
	EXPECT_EQ(::kill(child, 0), 0); // still alive

	// A pid followed by a newline is accepted, and the child dies of exactly the signal that was
	// sent.
	ASSERT_GT(f_write_string(pidfile.c_str(), std::to_string(child).c_str(), FW_NEWLINE, 0), 0);
	EXPECT_EQ(kill_pidfile_s(pidfile.c_str(), SIGTERM), 0);
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

} // namespace
