/*
 * Tests the fileio helpers in a real temporary folder, checking content, permission bits, errno
 * values and leftover folder entries. The fixture sets umask 022 for each test so that modes can
 * be compared exactly, and restores the previous mask afterwards.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fwcommon/fileio.h"
#include "fwcommon/testfiles.h"

namespace fs = std::filesystem;
using fwcommon::Fd;

namespace {

class FileIoTest : public fwcommon::testing::TempDirTest {
protected:
	FileIoTest() : TempDirTest("fwcommon-test") {}
	void SetUp() override
	{
		// umask applies to the whole process, so it is set before the base SetUp and restored in
		// TearDown to make the mode checks independent of the environment.
		old_mask_ = ::umask(022);
		// The wrapper makes a failed folder creation stop this SetUp too, so no test runs with an
		// empty root_.
		ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
	}
	void TearDown() override
	{
		::umask(old_mask_);
		TempDirTest::TearDown();
	}

	mode_t mode_of(const std::string &p)
	{
		struct stat st;
		EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
		// The 07777 mask keeps the permission and special bits and drops the file type bits.
		return st.st_mode & 07777;
	}
	// Counts the direct children of root_; tests use it to show that no temporary file is left
	// beside a target.
	size_t entries()
	{
		size_t n = 0;
		for (auto it = fs::directory_iterator(root_); it != fs::directory_iterator(); ++it)
			n++;
		return n;
	}

	mode_t old_mask_ = 0;
};

TEST_F(FileIoTest, FdOwnsClosesAndKeepsErrno)
{
	int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(raw, 0);
	Fd a(raw);
	Fd b(std::move(a));
	EXPECT_FALSE(a.ok());
	EXPECT_EQ(b.get(), raw);
	Fd c;
	c = std::move(b);
	EXPECT_EQ(c.get(), raw);
	// errno is set to a marker value before reset to show that closing does not overwrite it.
	errno = ERANGE;
	c.reset();
	EXPECT_EQ(errno, ERANGE);
	EXPECT_FALSE(c.ok());
	// F_GETFD fails on a closed descriptor, so -1 shows that reset closed raw.
	EXPECT_EQ(::fcntl(raw, F_GETFD), -1); // closed
	Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
	EXPECT_TRUE(static_cast<bool>(d));
	int kept = d.release();
	EXPECT_FALSE(d.ok());
	EXPECT_FALSE(static_cast<bool>(d));
	EXPECT_EQ(::close(kept), 0); // release gave it away, still open

	// reset(fd): the old descriptor closed, the new one held.
	int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(first, 0);
	ASSERT_GE(second, 0);
	Fd e(first);
	e.reset(second);
	EXPECT_EQ(e.get(), second);
	EXPECT_EQ(::fcntl(first, F_GETFD), -1);
	EXPECT_GE(::fcntl(second, F_GETFD), 0);
}

TEST_F(FileIoTest, ReadAllStopsAtTheLimit)
{
	const std::string path = root_ + "/f";
	// 40000 bytes is more than read_all's 16384-byte buffer, so the content comes back from
	// several reads joined together.
	const std::string text(40000, 'x'); // more than one read
	ASSERT_TRUE(fwcommon::replace_file(path, text, 0644));
	// out starts out non-empty to show that read_all clears it first.
	std::string out = "old";
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(fwcommon::read_all(fd.get(), out, 40000));
	EXPECT_EQ(out, text);

	Fd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	errno = 0;
	// A limit one byte below the content size gives EFBIG.
	EXPECT_FALSE(fwcommon::read_all(again.get(), out, 39999));
	EXPECT_EQ(errno, EFBIG);

	errno = 0;
	EXPECT_FALSE(fwcommon::read_all(-1, out, 10));
	EXPECT_EQ(errno, EBADF);
}

TEST_F(FileIoTest, ReplaceFileSetsModeAndLeavesNothingBehind)
{
	const std::string path = root_ + "/values";
	ASSERT_TRUE(fwcommon::replace_file(path, "one\n", 0600));
	EXPECT_EQ(read(path), "one\n");
	EXPECT_EQ(mode_of(path), 0600u);
	ASSERT_TRUE(fwcommon::replace_file(path, "two\n", 0640));
	EXPECT_EQ(read(path), "two\n");
	EXPECT_EQ(mode_of(path), 0640u); // not narrowed by the umask
	ASSERT_TRUE(fwcommon::replace_file(path, "", 0644));
	EXPECT_EQ(read(path), "");
	// Three replacements of the same path leave one entry, so no temporary file survives a
	// success.
	EXPECT_EQ(entries(), 1u);

	// A folder that is not there: false, errno from the open, no file.
	errno = 0;
	EXPECT_FALSE(fwcommon::replace_file(root_ + "/none/values", "x", 0600));
	EXPECT_EQ(errno, ENOENT);
	// The target is a folder: the rename fails, the temporary is removed.
	ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0700), 0);
	ASSERT_EQ(::mkdir((root_ + "/dir/sub").c_str(), 0700), 0);
	errno = 0;
	// Renaming a file over a folder fails with EISDIR; the temporary was made inside dir, which
	// afterwards must hold only sub.
	EXPECT_FALSE(fwcommon::replace_file(root_ + "/dir/sub", "x", 0600));
	EXPECT_EQ(errno, EISDIR);
	EXPECT_EQ(entries(), 2u);
	EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/dir"), fs::directory_iterator()), 1);
}

TEST_F(FileIoTest, AppendFileCreatesThenAppends)
{
	const std::string path = root_ + "/journal";
	ASSERT_TRUE(fwcommon::append_file(path, "a\n", 0640));
	ASSERT_TRUE(fwcommon::append_file(path, "b\n", 0600));
	EXPECT_EQ(read(path), "a\nb\n");
	// O_CREAT uses the mode only when it creates the file, so the 0600 of the second call has no
	// effect.
	EXPECT_EQ(mode_of(path), 0640u); // the mode of the first creation
	errno = 0;
	EXPECT_FALSE(fwcommon::append_file(root_ + "/none/journal", "x", 0600));
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIoTest, MakeDirAcceptsAFolderOnly)
{
	const std::string dir = root_ + "/d";
	EXPECT_TRUE(fwcommon::make_dir(dir, 0700));
	EXPECT_EQ(mode_of(dir), 0700u);
	// An existing folder is accepted and its mode is left unchanged.
	EXPECT_TRUE(fwcommon::make_dir(dir, 0755)); // already there
	EXPECT_EQ(mode_of(dir), 0700u);

	const std::string file = root_ + "/f";
	ASSERT_TRUE(fwcommon::append_file(file, "", 0600));
	errno = 0;
	EXPECT_FALSE(fwcommon::make_dir(file, 0700));
	EXPECT_EQ(errno, ENOTDIR);
	errno = 0;
	EXPECT_FALSE(fwcommon::make_dir(root_ + "/none/d", 0700));
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIoTest, LocksAreExclusiveAndReleasedWithTheObject)
{
	const std::string path = root_ + "/lock";
	{
		fwcommon::FileLock lock(path);
		ASSERT_TRUE(lock.held());
		EXPECT_EQ(mode_of(path), 0600u);
		Fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
		ASSERT_TRUE(other.ok());
		// Another open of the same file cannot take the lock while FileLock holds it; LOCK_NB
		// makes the refusal come at once instead of blocking.
		EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
		EXPECT_EQ(errno, EWOULDBLOCK);
	}
	// After lock goes out of scope its Fd is closed, which releases the flock.
	Fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
	EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
	other.reset();

	const std::string named = root_ + "/named";
	Fd held = fwcommon::lock_file(named, 0644, O_NOFOLLOW);
	ASSERT_TRUE(held.ok());
	EXPECT_EQ(mode_of(named), 0644u);
	held.reset();

	// Refused: a link (with O_NOFOLLOW) and a missing folder.
	ASSERT_EQ(::symlink(named.c_str(), (root_ + "/link").c_str()), 0);
	errno = 0;
	// O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symlink; without
	// it, the next call follows the link to named.
	EXPECT_FALSE(fwcommon::lock_file(root_ + "/link", 0644, O_NOFOLLOW).ok());
	EXPECT_EQ(errno, ELOOP);
	EXPECT_TRUE(fwcommon::lock_file(root_ + "/link", 0644).ok());
	errno = 0;
	// The missing parent folder makes open fail; FileLock keeps the empty Fd, and errno still
	// comes from the open.
	fwcommon::FileLock missing(root_ + "/none/lock");
	EXPECT_FALSE(missing.held());
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
