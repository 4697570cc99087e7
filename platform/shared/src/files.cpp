// File utilities and the node's named locks.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common.h"
#include "shared.h"

namespace {

const char kLockDir[] = "/tmp/.locks";

} // namespace

extern "C" {

int file_lock(const char *name)
{
	// The plain-name check keeps every lock file directly inside kLockDir.
	if (!platform::plain_name(name, 200)) {
		errno = EINVAL;
		return -1;
	}
	if (!platform::make_dir(kLockDir, 0755))
		return -1;
	std::string path = std::string(kLockDir) + "/" + name;
	// O_NOFOLLOW is passed to lock_file for opening the lock's path.
	platform::Fd fd = platform::lock_file(path, 0644, O_NOFOLLOW);
	// release keeps the descriptor open past fd's scope; the caller ends it with file_unlock.
	return fd.ok() ? fd.release() : -1;
}

void file_unlock(int handle)
{
	if (handle < 0)
		return;
	::flock(handle, LOCK_UN);
	::close(handle);
}

// f_exists accepts any file type, while the next two require a regular file or a directory. All
// three follow symbolic links through stat.
int f_exists(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

int check_if_file_exist(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int check_if_dir_exist(const char *path)
{
	struct stat st;
	return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int f_read_string(const char *path, char *buffer, int size)
{
	if (path == nullptr || buffer == nullptr || size <= 0) {
		errno = EINVAL;
		return -1;
	}
	// Emptying the buffer first leaves an empty string on every failure path.
	buffer[0] = '\0';
	platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
	if (!fd.ok())
		return -1;
	// One byte is kept for the terminator, so with size 1 nothing is read and 0 is returned.
	size_t want = static_cast<size_t>(size) - 1;
	size_t got = 0;
	while (got < want) {
		ssize_t n = ::read(fd.get(), buffer + got, want - got);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			buffer[0] = '\0';
			return -1;
		}
		if (n == 0)
			break;
		got += static_cast<size_t>(n);
	}
	buffer[got] = '\0';
	// Returns the bytes read: a 4-byte file read with size 3 gives 2, and a longer file is cut
	// without an error.
	return static_cast<int>(got);
}

int f_write_string(const char *path, const char *text, unsigned flags, unsigned cmode)
{
	if (path == nullptr || path[0] == '\0' || text == nullptr) {
		errno = EINVAL;
		return -1;
	}
	std::string data(text);
	if (flags & FW_NEWLINE)
		data += '\n';
	// The limit keeps the returned length, count, within int.
	if (data.size() > 0x7fffffffu) {
		errno = EFBIG;
		return -1;
	}
	const int count = static_cast<int>(data.size());

	if (flags & FW_APPEND) {
		if (!platform::append_file(path, data, cmode != 0 ? static_cast<mode_t>(cmode) : 0644))
			return -1;
		return count;
	}

	// Without cmode, a replaced file keeps its existing permission bits, and a new file gets 0644.
	// A given cmode is masked to 07777.
	mode_t mode = 0644;
	struct stat st;
	if (cmode != 0)
		mode = static_cast<mode_t>(cmode) & 07777;
	else if (::stat(path, &st) == 0)
		mode = st.st_mode & 07777;

	if (!platform::replace_file(path, data, mode))
		return -1;
	return count;
}

} // extern "C"
