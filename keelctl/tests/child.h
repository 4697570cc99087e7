// Runs a function in a child process with its outputs captured.
#ifndef KEELCTL_TESTS_CHILD_H
#define KEELCTL_TESTS_CHILD_H

#include <functional>
#include <string>

struct child_result {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// fn's return value becomes the exit status unless fn exits by itself.
child_result run_in_child(const std::function<int()> &fn);

#endif
