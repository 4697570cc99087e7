// Helpers shared by the sources of the platform library.
#ifndef PLATFORM_SHARED_COMMON_H
#define PLATFORM_SHARED_COMMON_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "fwcommon/fileio.h"

namespace platform {

// Descriptor and file helpers, shared with the settings store.
using fwcommon::append_file;
using fwcommon::Fd;
using fwcommon::lock_file;
using fwcommon::make_dir;
using fwcommon::replace_file;
using fwcommon::write_all;

// A plain file name: not empty, not "." or "..", no '/', at most max bytes.
bool plain_name(const char *name, size_t max);

// Prepared in the parent, used between fork and exec (where only
// async-signal-safe calls are allowed): the highest descriptor to close.
int max_fd_to_close();
// In a forked child: empty signal mask, default actions, and every
// descriptor from `from` up closed. Async-signal-safe.
void child_reset(int from, int max_fd);

// An argument vector that owns its texts.
class Argv {
public:
	explicit Argv(std::vector<std::string> args);
	char *const *get() { return ptrs_.data(); }
	const char *path() const { return args_.empty() ? nullptr : args_[0].c_str(); }

private:
	std::vector<std::string> args_;
	std::vector<char *> ptrs_;
};

} // namespace platform

#endif
