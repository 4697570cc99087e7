/*
 * Formats log messages and sends them to the console, the platform log, or both, according to two
 * nvram switches read for each message. cm_log uses cfg_dbg and cfg_syslog, cm_log_sw takes
 * switches named by the caller, and cm_milestone always writes to CM_DBG_LOG.
 */
#include "cm_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nvram.h"
#include "shared.h"

namespace {

// A switch is on only when its value is exactly "1"; an unset key counts as off.
bool switch_on(const char *key)
{
	const char *v = nvram_get(key);
	return v && std::strcmp(v, "1") == 0;
}

} // namespace

namespace {

void vlog(const char *dbgKey, const char *sysKey, const char *func, int line, const char *fmt,
	  va_list ap) __attribute__((format(printf, 5, 0)));

void vlog(const char *dbgKey, const char *sysKey, const char *func, int line, const char *fmt,
	  va_list ap)
{
	const bool dbg = switch_on(dbgKey);
	const bool sys = switch_on(sysKey);
	if (!dbg && !sys)
		return;
	char buf[2048];
	int n = std::snprintf(buf, sizeof(buf), "[%s(%d)]:", func, line);
	if (n < 0)
		return;
	// If the prefix alone fills the 2048-byte buffer, the message text is skipped and only the cut
	// prefix is logged.
	if (static_cast<size_t>(n) < sizeof(buf))
		std::vsnprintf(buf + n, sizeof(buf) - n, fmt, ap);
	if (dbg)
		cprintf("%s", buf);
	if (sys)
		zozurivevidivar(6, "confluo.log", 0, 1, 0, "%s", buf);
}

} // namespace

void cm_log(const char *func, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlog("cfg_dbg", "cfg_syslog", func, line, fmt, ap);
	va_end(ap);
}

void cm_log_sw(const char *dbgKey, const char *sysKey, const char *func, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vlog(dbgKey, sysKey, func, line, fmt, ap);
	va_end(ap);
}

void cm_milestone(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	zozurivevidivar(6, CM_DBG_LOG, 0, 1, 0, "%s", buf);
}
