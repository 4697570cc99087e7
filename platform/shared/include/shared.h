/*
 * The router's shared platform library (stand-in): service-controller
 * requests, program execution, process and file utilities, named locks, the
 * console and the platform log service.
 *
 * Files it keeps, per node:
 *   /tmp/.rc/journal        one line per service-controller request
 *   /tmp/.rc/hooks/<action> optional program run for an action (tests use
 *                           it to stand in for the service)
 *   /tmp/.locks/<name>      named locks
 *   /tmp/console            what cprintf prints
 *   /tmp/syslog/<log>       logs written with zozurivevidivar ("confluo.log",
 *                           "nbr.log"); an absolute log name is used as is
 */
#ifndef PLATFORM_SHARED_H
#define PLATFORM_SHARED_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Service controller. Actions are separated by ';'. */
int notify_rc(const char *actions);
int notify_rc_and_wait(const char *actions);
int notify_rc_and_wait_1min(const char *actions);

/* Runs argv[0] with argv, never through a shell. With wait (ppid NULL) it
 * returns the program's exit status; with ppid it returns at once and stores
 * the child's pid. path, when given, receives the program's standard output
 * (">path" truncates, ">>path" appends). timeout in seconds, 0 for none. */
int _eval(char *const argv[], const char *path, int timeout, pid_t *ppid);

int kill_pidfile_s(const char *path, int sig);
/* 1 when a process of that name (its /proc/<pid>/comm) runs, else 0. */
int pids(const char *name);
/* Signals every process of that name; 0 when at least one was signalled. */
int killall(const char *name, int sig);

/* A lock shared by all processes of the node. file_lock blocks until held
 * and returns the handle to pass to file_unlock, or -1. */
int file_lock(const char *name);
void file_unlock(int handle);

int f_exists(const char *path);
int check_if_file_exist(const char *path);
int check_if_dir_exist(const char *path);
/* At most size - 1 bytes and a NUL; the count read, 0 or less on failure. */
int f_read_string(const char *path, char *buffer, int size);
/* Replaces the file's content atomically (write a temporary file, rename).
 * Returns the count written, or -1. */
int f_write_string(const char *path, const char *text, unsigned flags, unsigned cmode);

int cprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void zozurivevidivar(int level, const char *log, int a, int b, int c,
		     const char *format, ...) __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif
#endif
