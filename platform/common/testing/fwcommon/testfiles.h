// Test helpers of the platform stand-ins: a fresh folder under /tmp for each
// test and whole-file reads.
#ifndef PLATFORM_COMMON_TESTFILES_H
#define PLATFORM_COMMON_TESTFILES_H

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fwcommon {
namespace testing {

// The whole content of a file; empty when it cannot be read.
inline std::string read_text(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Makes a fresh folder /tmp/<prefix>-XXXXXX; its path, or empty when it
// cannot be made.
inline std::string make_temp_dir(const std::string &prefix)
{
	std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
	return ::mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it when
// the object goes. Throws when it cannot be made (the test fails there).
class TempDir {
public:
	explicit TempDir(const char *prefix) : path(make_temp_dir(prefix))
	{
		if (path.empty())
			throw std::runtime_error(std::string("cannot make a folder for ") + prefix);
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string path;
};

// A fixture with a fresh folder /tmp/<prefix>-XXXXXX (root_), removed with
// everything in it after the test. A fixture that derives its own SetUp
// calls this one under ASSERT_NO_FATAL_FAILURE.
class TempDirTest : public ::testing::Test {
protected:
	explicit TempDirTest(const char *prefix) : prefix_(prefix) {}
	void SetUp() override
	{
		root_ = make_temp_dir(prefix_);
		ASSERT_FALSE(root_.empty()) << "cannot make a folder for " << prefix_;
	}
	void TearDown() override
	{
		std::error_code ec;
		if (!root_.empty())
			std::filesystem::remove_all(root_, ec);
	}
	std::string path(const std::string &name) const { return root_ + "/" + name; }
	static std::string read(const std::string &p) { return read_text(p); }

	std::string root_;

private:
	std::string prefix_;
};

} // namespace testing
} // namespace fwcommon

#endif
