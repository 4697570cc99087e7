// The agent's log outputs. Every message goes to the console when nvram
// cfg_dbg is "1" and to the platform log "confluo.log" when cfg_syslog is
// "1"; both switches are read for each message. The text is prefixed with
// "[function(line)]:".
#ifndef NODEAGENT_CM_LOG_H
#define NODEAGENT_CM_LOG_H

void cm_log(const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same with another pair of switches: the dedicated backhaul's
// dwb_dbg/dwb_syslog, the location code's loc_dbg/loc_syslog.
void cm_log_sw(const char *dbgKey, const char *sysKey, const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
// Onboarding and firmware milestones: always written to the agent's debug
// file, whatever the switches say.
void cm_milestone(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define CM_LOG(...) cm_log(__func__, __LINE__, __VA_ARGS__)

#define CM_DBG_LOG "/jffs/.sys/confluo/cfg_dbg.log"

#endif
