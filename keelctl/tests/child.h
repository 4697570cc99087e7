// Child processes for the tests: a function run with its outputs captured,
// and a process that carries a given name until the object goes.
#ifndef KEELCTL_TESTS_CHILD_H
#define KEELCTL_TESTS_CHILD_H

#include <functional>
#include <optional>
#include <string>

struct child_result {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// fn's return value becomes the exit status unless fn exits by itself.
child_result run_in_child(const std::function<int()> &fn);

// A child process that renames itself (as its comm name, seen in
// /proc/<pid>/stat) and waits to be killed, which the destructor does.
class NamedChild {
 public:
  explicit NamedChild(const std::string &name);
  ~NamedChild();
  NamedChild(const NamedChild &) = delete;
  NamedChild &operator=(const NamedChild &) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Runs a fixed command line through the shell (tests only: the product
// starts programs with argument vectors) and returns its output;
// std::nullopt when it cannot be started. With POPEN_NO_COPY the output is
// read and dropped (an empty text is returned).
enum { POPEN_NO_COPY = 1 };
std::optional<std::string> popen_capture(int flags, const char *command);

#endif
