// The node's console and the platform log service.
#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "common.h"
#include "shared.h"

namespace {

const char kConsole[] = "/tmp/console";
const char kLogDir[] = "/tmp/syslog";

// printf into a string of any length.
__attribute__((format(printf, 2, 0))) bool vformat(std::string &out, const char *format, va_list ap)
{
	va_list copy;
	// The first try consumes only the copy, so ap is still usable for the second.
	va_copy(copy, ap);
	char small[512];
	int n = std::vsnprintf(small, sizeof small, format, copy);
	va_end(copy);
	if (n < 0)
		return false;
	// n excludes the terminator, so a length of 511 still fits the 512-byte buffer, and 512 or
	// more takes the heap path.
	if (static_cast<size_t>(n) < sizeof small) {
		out.assign(small, static_cast<size_t>(n));
		return true;
	}
	// The extra byte holds vsnprintf's terminator and is trimmed off afterwards.
	out.assign(static_cast<size_t>(n) + 1, '\0');
	std::vsnprintf(&out[0], out.size(), format, ap);
	out.resize(static_cast<size_t>(n));
	return true;
}

std::string log_path(const char *log)
{
	if (log == nullptr)
		return std::string();
	// An absolute name is used as given; a relative one must be a plain name, placed under
	// kLogDir.
	if (log[0] == '/')
		return log;
	if (!platform::plain_name(log, 200))
		return std::string();
	if (!platform::make_dir(kLogDir, 0755))
		return std::string();
	return std::string(kLogDir) + "/" + log;
}

std::string timestamp()
{
	struct timespec ts;
	::clock_gettime(CLOCK_REALTIME, &ts);
	time_t t = ts.tv_sec;
	struct tm tm;
	char buf[32];
	if (::localtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
		return "0000-00-00 00:00:00";
	return buf;
}

} // namespace

extern "C" {

int cprintf(const char *format, ...)
{
	if (format == nullptr)
		return -1;
	std::string text;
	va_list ap;
	va_start(ap, format);
	bool ok = vformat(text, format, ap);
	va_end(ap);
	// Returns the formatted length, or -1 when formatting or appending to the console file fails.
	if (!ok || !platform::append_file(kConsole, text, 0644))
		return -1;
	return static_cast<int>(text.size());
}

// a, b and c are ignored. Each call appends one line of the form "time level message", adding a
// newline when the message lacks one.
void zozurivevidivar(int level, const char *log, int a, int b, int c, const char *format, ...)
{
	(void)a;
	(void)b;
	(void)c;
	if (format == nullptr)
		return;
	std::string path = log_path(log);
	if (path.empty())
		return;
	std::string message;
	va_list ap;
	va_start(ap, format);
	bool ok = vformat(message, format, ap);
	va_end(ap);
	if (!ok)
		return;
	std::string line = timestamp() + " " + std::to_string(level) + " " + message;
	if (line.back() != '\n')
		line += '\n';
	// errno is saved and restored so that logging leaves the caller's errno unchanged.
	int saved = errno;
	platform::append_file(path, line, 0644);
	errno = saved;
}

} // extern "C"
