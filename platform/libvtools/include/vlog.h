/* Logging of the framework's user-space programs. */
#ifndef VTOOLS_VLOG_H
#define VTOOLS_VLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, as syslog numbers them. */
#define VTX_LOG_EMERG   0
#define VTX_LOG_ALERT   1
#define VTX_LOG_CRIT    2
#define VTX_LOG_ERR     3
#define VTX_LOG_WARNING 4
#define VTX_LOG_NOTICE  5
#define VTX_LOG_INFO    6
#define VTX_LOG_DEBUG   7

/*
 * Writes one message when level (0..7) is at or below the set level (default
 * 6). file may be a path; only its base name is shown. The line written is
 *   "YYYY-mm-dd HH:MM:SS <prefix>[<pid>] <LVL> <file>:<line> <function>: <message>"
 * and always ends in exactly one newline (a trailing newline of the message
 * is not doubled). It goes to standard error (to syslog instead once
 * daemon_start put the process in the background) and, when vlog_set_file
 * named one, to the log file too. Every message is flushed at once; calls
 * from several threads never interleave. Levels outside 0..7 are clamped.
 */
void _VTX_log(int level, const char *file, const char *function, int line,
              const char *format, ...) __attribute__((format(printf, 5, 6)));

/* Sets the name shown in every line (copied, at most 31 characters; NULL or
 * "" shows "vtx"). */
void vlog_set_prefix(const char *prefix);

/* Sets the level up to which messages are written. 0..7: 0; else -1 and the
 * level is unchanged. */
int vlog_set_level(int level);

/* The current level. */
int vlog_get_level(void);

/*
 * Also writes every message to the file at path (created 0644, appended).
 * When a write would make the file larger than max_size bytes the file is
 * rotated first: path.<count-1> is dropped, path.<i> becomes path.<i+1>, path
 * becomes path.1, and a new path is started; count is the number of files
 * kept in all (count 1: the file is simply started again). max_size 0 means
 * no limit; count below 1 counts as 1. A NULL path closes the current file.
 * The log is kept only where no one else can put something in its place:
 * its folder must belong to this process's user or root and be writable by
 * no one else (a sticky folder such as /tmp may be), and the file is opened
 * without following a link and taken only when it is a regular file of this
 * process's user with one link (a new file after a rotation must be new).
 * 0, or -1 when the file cannot be opened or is refused (errno EPERM; the
 * previous file, if any, stays).
 */
int vlog_set_file(const char *path, size_t max_size, int count);

/*
 * A gate for the messages of the calling thread, for a thread that logs on
 * behalf of others (a server's clients): fn(arg, level) is asked for every
 * message of the thread that its level lets through, and 0 drops it. While a
 * gate is set, the thread's messages are written with their control bytes
 * (line ends, tabs, escapes, C1 controls, U+2028/U+2029, bytes outside
 * well-formed UTF-8) as \xNN and cut to one pipe's atomic write, and the
 * thread never waits for the log: a message that finds the log's lock held,
 * standard error without room for it, or syslog's socket (/dev/log, sent to
 * without waiting) full is dropped and counted (vlog_dropped); the log file,
 * a regular file, is written as always. NULL removes the gate.
 */
typedef int (*vlog_gate_fn)(void *arg, int level);
void vlog_set_thread_gate(vlog_gate_fn fn, void *arg);

/* The messages of gated threads dropped so far because the log had no room. */
unsigned long vlog_dropped(void);

/* Convenience forms with the caller's file, function and line. */
#define VTX_LOG(level, ...) _VTX_log((level), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define vlog_err(...)    VTX_LOG(VTX_LOG_ERR, __VA_ARGS__)
#define vlog_warn(...)   VTX_LOG(VTX_LOG_WARNING, __VA_ARGS__)
#define vlog_notice(...) VTX_LOG(VTX_LOG_NOTICE, __VA_ARGS__)
#define vlog_info(...)   VTX_LOG(VTX_LOG_INFO, __VA_ARGS__)
#define vlog_debug(...)  VTX_LOG(VTX_LOG_DEBUG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
