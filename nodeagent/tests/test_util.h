// Helpers of the agent's unit tests.
#ifndef NODEAGENT_TESTS_TEST_UTIL_H
#define NODEAGENT_TESTS_TEST_UTIL_H

#include <string>
#include <vector>

// A folder of its own under the test's working directory, removed at the end.
class TempDir {
public:
	TempDir();
	~TempDir();
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Runs argv (no shell) and returns its exit status; -1 when it could not run.
// stdin_path/stdout_path redirect the program's input and output when given.
int run_program(const std::vector<std::string> &argv, const std::string &stdin_path = "",
		const std::string &stdout_path = "");
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

#endif
