// Mesh utility library stand-in: the support mask comes from a file a test
// may write; every state change is appended to a calls file tests read back.
#include "trel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool text_is_clean(const char *s)
{
	if (!s)
		return false;
	for (; *s; ++s)
		if (*s == '\n' || *s == '\r')
			return false;
	return true;
}

// One line per call, written with a single append so lines of concurrent
// callers never interleave.
int record(const std::string &line)
{
	mkdir(TREL_STATE_DIR, 0755);
	int fd = open(TREL_CALLS_FILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	std::string l = line + "\n";
	ssize_t n = write(fd, l.data(), l.size());
	close(fd);
	return n == static_cast<ssize_t>(l.size()) ? 0 : -1;
}

} // namespace

extern "C" int getTrelSupportMode(void)
{
	int fd = open(TREL_SUPPORT_FILE, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return TREL_SUPPORT_DEFAULT;
	char buf[32] = {0};
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return TREL_SUPPORT_DEFAULT;
	errno = 0;
	char *end = nullptr;
	long v = strtol(buf, &end, 0);
	while (end && (*end == '\n' || *end == ' ' || *end == '\t'))
		++end;
	if (errno || end == buf || (end && *end) || v < 0 || v > 0x7fffffff)
		return TREL_SUPPORT_DEFAULT;
	return static_cast<int>(v);
}

extern "C" int trel_set_cost(int cost)
{
	return record("set_cost " + std::to_string(cost));
}

extern "C" int trel_set_group(const char *group)
{
	if (!text_is_clean(group))
		return -1;
	return record(std::string("set_group ") + group);
}

extern "C" int trel_set_peermac(const char *mac)
{
	if (!text_is_clean(mac))
		return -1;
	return record(std::string("set_peermac ") + mac);
}

extern "C" void trel_utils_set_debug(int on)
{
	record(std::string("set_debug ") + (on ? "1" : "0"));
}
