#include "log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

extern "C" {

int32_t g_posrule_msglevel = POSRULE_MSG_ERR;
uint8_t g_posrule_swap = 0;

static void vlog(const char *tag, const char *func, int line, const char *fmt, va_list ap)
	__attribute__((format(printf, 4, 0)));
static void vlog(const char *tag, const char *func, int line, const char *fmt, va_list ap)
{
	// Callers often report the system error of a failed call in a second
	// message: printing this one (to a closed or full output, say) must not
	// change errno under them.
	const int saved_errno = errno;
	// 64-bit time: the seconds stay right past 2038 on 32-bit user space.
	uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr)));
	std::printf("%s: POSRULE >> (%" PRIu64 ") %s(%d): ", tag, now, func, line);
	std::vprintf(fmt, ap);
	std::fflush(stdout);
	errno = saved_errno;
}

void posrule_log(int kind, const char *func, int line, const char *fmt, ...)
{
	if (!(g_posrule_msglevel & kind))
		return;
	const char *tag = kind == POSRULE_MSG_ERR ? "Err" : kind == POSRULE_MSG_WARN ? "Warn" : "Info";
	va_list ap;
	va_start(ap, fmt);
	vlog(tag, func, line, fmt, ap);
	va_end(ap);
}

void posrule_log_always(const char *func, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlog("INFO", func, line, fmt, ap);
	va_end(ap);
}

} // extern "C"
