#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fwcommon/testfiles.h"
#include "nvram.h"
#include "store.h"

namespace fs = std::filesystem;

namespace {

// Every case runs with the node's change counter (the way the library
// runs) and without one (every read looks at the files).
class StoreTest : public fwcommon::testing::TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
	StoreTest() : TempDirTest("nvram-test") {}
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
		paths_ = nvram::Paths{root_ + "/live", root_ + "/jffs", root_ + "/lock", root_ + "/fail",
				      GetParam() ? root_ + "/gen" : std::string()};
	}

	std::string journal() { return read(paths_.live_dir + "/journal"); }
	// As the node's tests do it: the live folder removed by hand, then
	// the store told (from another "process").
	void reboot()
	{
		fs::remove_all(paths_.live_dir);
		ASSERT_EQ(nvram::Store(paths_).announce_change(), 0);
	}

	nvram::Paths paths_;
};

INSTANTIATE_TEST_SUITE_P(Counter, StoreTest, ::testing::Bool(),
			 [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Mapped" : "None"; });

TEST_P(StoreTest, UnsetAndEmptyDiffer)
{
	nvram::Store s(paths_);
	EXPECT_EQ(s.get("k"), nullptr);
	ASSERT_EQ(s.set("k", ""), 0);
	ASSERT_NE(s.get("k"), nullptr);
	EXPECT_STREQ(s.get("k"), "");
	ASSERT_EQ(s.set("n", nullptr), 0); // NULL sets the empty text
	EXPECT_STREQ(s.get("n"), "");
	ASSERT_EQ(s.unset("k"), 0);
	EXPECT_EQ(s.get("k"), nullptr);
	EXPECT_EQ(s.unset("never-set"), 0);
}

TEST_P(StoreTest, ValuesRoundTripThroughTheFile)
{
	const std::vector<std::string> values = {
		"plain", "a=b=c", "two\nlines\n", "back\\slash\\n", "ends with \\",
		"  blanks\t", "\xc3\xa9t\xc3\xa9", std::string(200000, 'x'),
	};
	nvram::Store writer(paths_);
	for (size_t i = 0; i < values.size(); i++)
		ASSERT_EQ(writer.set(("key" + std::to_string(i)).c_str(), values[i].c_str()), 0);
	// A second store on the same folders stands for another process.
	nvram::Store reader(paths_);
	for (size_t i = 0; i < values.size(); i++) {
		const char *v = reader.get(("key" + std::to_string(i)).c_str());
		ASSERT_NE(v, nullptr) << i;
		EXPECT_EQ(std::string(v), values[i]) << i;
	}
}

TEST_P(StoreTest, BadNamesAreRefusedAndNothingIsLost)
{
	nvram::Store s(paths_);
	ASSERT_EQ(s.set("keep", "1"), 0);
	const std::string before = journal();
	const std::vector<std::string> bad = {"", "a=b", "=", "a\nb", "\n", std::string(256, 'n')};
	for (const auto &name : bad) {
		errno = 0;
		EXPECT_EQ(s.set(name.c_str(), "v"), -1) << name;
		EXPECT_EQ(errno, EINVAL) << name;
		EXPECT_EQ(s.unset(name.c_str()), -1) << name;
		EXPECT_EQ(s.get(name.c_str()), nullptr) << name;
	}
	EXPECT_EQ(s.set(nullptr, "v"), -1);
	std::string too_long(nvram::kValueMax + 1, 'v');
	EXPECT_EQ(s.set("big", too_long.c_str()), -1);
	EXPECT_EQ(s.get("big"), nullptr);
	EXPECT_EQ(s.set(std::string(255, 'n').c_str(), "longest name"), 0);

	nvram::Store other(paths_);
	EXPECT_STREQ(other.get("keep"), "1");
	std::vector<std::pair<std::string, std::string>> all;
	ASSERT_EQ(other.snapshot(all), 0);
	EXPECT_EQ(all.size(), 2u);
	// Refused calls leave no journal line.
	EXPECT_EQ(journal(), before + "set " + std::string(255, 'n') + "\n");
}

TEST_P(StoreTest, ReturnedTextStaysValidWhileOthersWrite)
{
	nvram::Store s(paths_);
	ASSERT_EQ(s.set("k", "first"), 0);
	const char *first = s.get("k");
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		for (int i = 0; i < 200; i++)
			ASSERT_EQ(s.set("k", ("value-" + std::to_string(i)).c_str()), 0);
		stop = true;
	});
	while (!stop) {
		const char *v = s.get("k");
		ASSERT_NE(v, nullptr);
		ASSERT_TRUE(std::string(v) == "first" || std::string(v).rfind("value-", 0) == 0) << v;
	}
	writer.join();
	EXPECT_STREQ(first, "first");
	EXPECT_STREQ(s.get("k"), "value-199");
}

TEST_P(StoreTest, CommitThenRebootKeepsCommittedValuesOnly)
{
	{
		nvram::Store s(paths_);
		ASSERT_EQ(s.set("a", "1"), 0);
		ASSERT_EQ(s.set("gone", "x"), 0);
		ASSERT_EQ(s.commit(), 0);
		ASSERT_EQ(s.set("a", "2"), 0);
		ASSERT_EQ(s.set("b", "only set"), 0);
		ASSERT_EQ(s.unset("gone"), 0);
		reboot();
		// The same process, after the reboot, reads the committed values.
		EXPECT_STREQ(s.get("a"), "1");
		EXPECT_EQ(s.get("b"), nullptr);
		EXPECT_STREQ(s.get("gone"), "x");
	}
	reboot();
	nvram::Store fresh(paths_);
	EXPECT_STREQ(fresh.get("a"), "1");
	EXPECT_EQ(fresh.get("b"), nullptr);
	struct stat st;
	ASSERT_EQ(::stat((paths_.committed_dir + "/values").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(StoreTest, JournalKeepsOrderAndNoValues)
{
	nvram::Store s(paths_);
	ASSERT_EQ(s.set("x", "secret-value"), 0);
	ASSERT_EQ(s.unset("y"), 0);
	ASSERT_EQ(s.commit(), 0);
	ASSERT_EQ(s.set("x", "secret-value"), 0); // unchanged, still journalled
	EXPECT_EQ(journal(), "set x\nunset y\ncommit\nset x\n");
}

TEST_P(StoreTest, ConcurrentWritersLoseNothing)
{
	constexpr int kThreads = 8, kKeys = 40;
	nvram::Store a(paths_), b(paths_);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			nvram::Store &s = t % 2 ? a : b;
			for (int k = 0; k < kKeys; k++) {
				std::string name = "t" + std::to_string(t) + "_" + std::to_string(k);
				ASSERT_EQ(s.set(name.c_str(), name.c_str()), 0);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	nvram::Store check(paths_);
	std::vector<std::pair<std::string, std::string>> all;
	ASSERT_EQ(check.snapshot(all), 0);
	EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kKeys));
	for (const auto &kv : all)
		EXPECT_EQ(kv.first, kv.second);
	std::string j = journal();
	EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), kThreads * kKeys);
}

TEST_P(StoreTest, DamagedCommittedFileKeepsWellFormedLines)
{
	fs::create_directories(paths_.committed_dir);
	std::ofstream(paths_.committed_dir + "/values")
		<< "good=1\nno equals sign\n=no name\nesc=a\\nb\\\\c\\\n"
		<< std::string(300, 'n') << "=long name\n"
		<< std::string("nul\0name=1\nnul_value=a\0b\n", 25) << "last=no newline";
	nvram::Store s(paths_);
	EXPECT_STREQ(s.get("good"), "1");
	EXPECT_STREQ(s.get("esc"), "a\nb\\c\\");
	EXPECT_STREQ(s.get("last"), "no newline");
	std::vector<std::pair<std::string, std::string>> all;
	ASSERT_EQ(s.snapshot(all), 0);
	EXPECT_EQ(all.size(), 3u);
}

TEST_P(StoreTest, CanBeToldToFail)
{
	nvram::Store s(paths_);
	ASSERT_EQ(s.set("k", "1"), 0);
	ASSERT_EQ(s.commit(), 0);
	const std::string before = journal();
	nvram::Store other(paths_); // another process of the node
	ASSERT_EQ(other.set_fail("set\ncommit"), 0);
	errno = 0;
	EXPECT_EQ(s.set("k", "2"), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(s.commit(), -1);
	EXPECT_EQ(s.unset("k"), 0); // not named: works
	EXPECT_EQ(s.get("k"), nullptr);
	ASSERT_EQ(other.set_fail("get"), 0);
	ASSERT_EQ(s.set("k", "3"), 0);
	errno = 0;
	EXPECT_EQ(s.get("k"), nullptr);
	EXPECT_EQ(errno, EIO);
	ASSERT_EQ(other.set_fail(""), 0);
	EXPECT_FALSE(fs::exists(root_ + "/fail"));
	EXPECT_STREQ(s.get("k"), "3");
	EXPECT_EQ(journal(), before + "unset k\nset k\n");
	// Only the four operations can be named.
	for (const char *bad : {"sett", "get x", "get\tcommit;rm", static_cast<const char *>(nullptr)}) {
		errno = 0;
		EXPECT_EQ(other.set_fail(bad), -1) << (bad ? bad : "(null)");
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_STREQ(s.get("k"), "3");
}

// A fail file written by hand (as tests did before the switch went through
// the store) is still read by a process that starts after it.
TEST_P(StoreTest, FailFileWrittenByHandReachesANewProcess)
{
	ASSERT_EQ(nvram::Store(paths_).set("k", "1"), 0);
	std::ofstream(root_ + "/fail") << "set\n";
	nvram::Store fresh(paths_);
	EXPECT_EQ(fresh.set("k", "2"), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_STREQ(fresh.get("k"), "1");
}

// A reader answers from its parsed copy while the file is unchanged; every
// change by another process must still reach it, also a value of the same
// size written within the same clock tick.
TEST_P(StoreTest, ChangesByAnotherProcessAreSeen)
{
	nvram::Store reader(paths_);
	ASSERT_EQ(reader.set("k", "value-00"), 0);
	ASSERT_STREQ(reader.get("k"), "value-00");
	int go[2], done[2];
	ASSERT_EQ(::pipe(go), 0);
	ASSERT_EQ(::pipe(done), 0);
	constexpr int kRounds = 60;
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		nvram::Store writer(paths_);
		char c;
		for (int i = 1; i <= kRounds; i++) {
			if (::read(go[0], &c, 1) != 1)
				::_exit(2);
			char v[16];
			std::snprintf(v, sizeof v, "value-%02d", i);
			if (writer.set("k", v) != 0)
				::_exit(3);
			if (::write(done[1], "x", 1) != 1)
				::_exit(4);
		}
		::_exit(0);
	}
	for (int i = 1; i <= kRounds; i++) {
		ASSERT_EQ(::write(go[1], "x", 1), 1);
		char c;
		ASSERT_EQ(::read(done[0], &c, 1), 1);
		char v[16];
		std::snprintf(v, sizeof v, "value-%02d", i);
		const char *got = reader.get("k");
		ASSERT_NE(got, nullptr) << i;
		EXPECT_STREQ(got, v) << i;
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	for (int fd : {go[0], go[1], done[0], done[1]})
		::close(fd);

	// A file put in place by something else than the store, with the same
	// size and the old file's times, is seen too.
	const std::string values = paths_.live_dir + "/values";
	const std::string old = read(values);
	std::string changed = old;
	changed[changed.size() - 2] = 'X';
	struct stat st;
	ASSERT_EQ(::stat(values.c_str(), &st), 0);
	const std::string tmp = values + ".outside";
	{
		std::ofstream(tmp) << changed;
	}
	const struct timespec times[2] = {st.st_atim, st.st_mtim};
	ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
	ASSERT_EQ(::rename(tmp.c_str(), values.c_str()), 0);
	if (GetParam()) {
		ASSERT_EQ(nvram::Store(paths_).announce_change(), 0);
	}
	EXPECT_STREQ(reader.get("k"), "value-6X");
}

// The cases that only exist with the change counter.
class CounterTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Mapped, CounterTest, ::testing::Values(true));

// While the counter is unchanged a read looks at no file: a live folder
// removed by hand goes unnoticed until the change is announced (or a write
// comes, which always looks at the files).
TEST_P(CounterTest, UnchangedStoreIsAnsweredWithoutLookingAtFiles)
{
	nvram::Store reader(paths_);
	ASSERT_EQ(reader.set("kept", "1"), 0);
	ASSERT_EQ(reader.commit(), 0);
	ASSERT_EQ(reader.set("kept", "2"), 0);
	ASSERT_EQ(reader.set("gone", "x"), 0);
	ASSERT_STREQ(reader.get("kept"), "2");
	fs::remove_all(paths_.live_dir);
	EXPECT_STREQ(reader.get("kept"), "2");
	EXPECT_STREQ(reader.get("gone"), "x");
	EXPECT_FALSE(fs::exists(paths_.live_dir)); // nothing looked, nothing made
	ASSERT_EQ(nvram::Store(paths_).announce_change(), 0);
	EXPECT_STREQ(reader.get("kept"), "1");
	EXPECT_EQ(reader.get("gone"), nullptr);

	// A writer in another process looks at the files even unannounced.
	ASSERT_EQ(reader.set("gone", "y"), 0);
	ASSERT_STREQ(reader.get("gone"), "y");
	fs::remove_all(paths_.live_dir);
	nvram::Store writer(paths_);
	ASSERT_EQ(writer.set("new", "3"), 0);
	EXPECT_EQ(reader.get("gone"), nullptr);
	EXPECT_STREQ(reader.get("kept"), "1");
	EXPECT_STREQ(reader.get("new"), "3");
}

// The counter file removed under running processes: announcing the change
// reconnects the announcing process and wakes the other holders of the old
// file, which then map the new one; a write reconnects the writer.
TEST_P(CounterTest, RemovedCounterFileIsReplacedSafely)
{
	nvram::Store a(paths_), c(paths_);
	ASSERT_EQ(a.set("k", "1"), 0);
	ASSERT_STREQ(a.get("k"), "1");
	ASSERT_STREQ(c.get("k"), "1");
	ASSERT_TRUE(fs::remove(paths_.gen_file));
	{
		nvram::Store b(paths_); // a process started after the removal
		ASSERT_EQ(b.set("k", "2"), 0);
	}
	ASSERT_TRUE(fs::exists(paths_.gen_file));
	ASSERT_EQ(a.announce_change(), 0);
	EXPECT_STREQ(a.get("k"), "2");
	EXPECT_STREQ(c.get("k"), "2");
	// Both now hear writers on the new file.
	ASSERT_EQ(nvram::Store(paths_).set("k", "3"), 0);
	EXPECT_STREQ(a.get("k"), "3");
	EXPECT_STREQ(c.get("k"), "3");

	// Removed again; this time the running process writes first.
	ASSERT_TRUE(fs::remove(paths_.gen_file));
	ASSERT_EQ(a.set("other", "1"), 0);
	ASSERT_EQ(nvram::Store(paths_).set("k", "4"), 0);
	EXPECT_STREQ(a.get("k"), "4");
	EXPECT_STREQ(c.get("k"), "4");
}

// A counter file that cannot be made leaves the store working: every read
// looks at the files.
TEST_P(CounterTest, NoCounterFileMeansEveryReadLooks)
{
	paths_.gen_file = root_ + "/no-such-folder/gen";
	nvram::Store reader(paths_), writer(paths_);
	ASSERT_EQ(writer.set("k", "1"), 0);
	ASSERT_STREQ(reader.get("k"), "1");
	ASSERT_EQ(writer.set("k", "2"), 0);
	EXPECT_STREQ(reader.get("k"), "2");
	fs::remove_all(paths_.live_dir);
	EXPECT_EQ(reader.get("k"), nullptr);
	EXPECT_FALSE(fs::exists(paths_.gen_file));
}

TEST(StoreFormat, SerializeParseRoundTrip)
{
	std::map<std::string, std::string> m = {
		{"a", ""}, {"b", "\\n"}, {"c", "\n\n"}, {"d", "x=y"}, {"e.1_f", "\\"}};
	EXPECT_EQ(nvram::parse(nvram::serialize(m)), m);
	EXPECT_EQ(nvram::serialize({{"k", "a\nb\\"}}), "k=a\\nb\\\\\n");
}

TEST(StoreFormat, ContainsWord)
{
	struct Case {
		const char *value, *word;
		bool expect;
	} cases[] = {
		{"mesh usb wifi6", "usb", true},  {"mesh usb wifi6", "mesh", true},
		{"mesh usb wifi6", "wifi6", true}, {"mesh usbx", "usb", false},
		{"\tmesh\t usb ", "usb", true},   {"", "usb", false},
		{nullptr, "usb", false},           {"usb", "", false},
		{"usb", nullptr, false},           {"a-usb", "usb", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(nvram::contains_word(c.value, c.word), c.expect)
			<< (c.value ? c.value : "(null)") << " / " << (c.word ? c.word : "(null)");
}

TEST(StoreFormat, ParseInt)
{
	struct Case {
		const char *value;
		int expect;
	} cases[] = {
		{"42", 42}, {"-1", -1}, {"  7", 7}, {"+3", 3}, {"12abc", 12}, {"abc", 0},
		{"", 0}, {nullptr, 0}, {"0x10", 0}, {"99999999999", INT_MAX},
		{"-99999999999", INT_MIN}, {"999999999999999999999999", INT_MAX},
	};
	for (const auto &c : cases)
		EXPECT_EQ(nvram::parse_int(c.value), c.expect) << (c.value ? c.value : "(null)");
}

TEST(Defaults, TableEndsAndHoldsRunMode)
{
	const nvram_tuple *sw = nullptr;
	size_t rows = 0;
	for (const nvram_tuple *t = router_defaults; t->name != nullptr; t++, rows++) {
		if (std::string(t->name) == "sw_mode")
			sw = t;
		EXPECT_NE(t->value, nullptr) << t->name;
	}
	EXPECT_GT(rows, 0u);
	ASSERT_NE(sw, nullptr);
	EXPECT_STREQ(sw->value, "1");
	EXPECT_EQ(sw->flag, 0);
}

} // namespace
