// Files other programs wrote: read only when written by root, removed
// without emptying anything that is not the agent's own.
#include "cm_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "cm_files_int.h"
#include "cm_log.h"

using namespace cm_files_detail;

bool cm_readOutsideFile(const char *path, size_t max, std::string *out)
{
	struct stat st;
	Fd fd(open_regular(path, &st));
	if (fd.get() < 0)
		return false;
	// Written by root (or by the agent's own user): a file another user
	// put at the name, or one any user may write, is not read.
	const bool byRoot = st.st_uid == 0 || st.st_uid == geteuid();
	const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
	if (!byRoot || othersWrite) {
		CM_LOG("%s is not written by root, not read\n", path);
		return false;
	}
	return read_bounded(fd.get(), path, max, out);
}

bool cm_removeOutsideFile(const char *path)
{
	// As for a file of the agent's own: what is not in the record of the
	// files placed is only unlinked in the agent's folder.
	return cm_removeOwnFile(path);
}
