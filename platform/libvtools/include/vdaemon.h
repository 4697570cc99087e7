/* Process frame: daemon start, periodic routines and tasks. */
#ifndef VTOOLS_VDAEMON_H
#define VTOOLS_VDAEMON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called once when the process is asked to end; status is 0. */
typedef void (*daemon_exit_handler_t)(int status);

/*
 * Makes the calling process the daemon.
 * - foreground 0: forks; the parent waits until the child has written its
 *   pid file and then ends with _exit(0); the child starts a new session,
 *   points standard input, output and error at /dev/null, sends the log to
 *   syslog instead of standard error and returns 0. The working directory is
 *   kept. foreground non-zero: stays in the calling process.
 * - pidfile (may be NULL: none): the process id and a newline, written to a
 *   temporary file beside it and renamed into place.
 * - SIGTERM and SIGINT are taken over: when one arrives, handler (may be
 *   NULL) runs exactly once, on a thread of the library (never inside a
 *   signal handler), with the status 0; later signals are ignored. When the
 *   handler returns, the process ends with _exit(status). SIGPIPE is
 *   ignored from then on.
 * Returns 0; -1 when called a second time, the fork fails or the pid file
 * cannot be written (in the background case the parent returns -1 and the
 * child has ended).
 */
int daemon_start(const char *pidfile, daemon_exit_handler_t handler, int foreground);

/* A periodic routine: called with the argument given at registration. */
typedef void (*routine_fn_t)(void *arg);

/*
 * Starts the routine thread (one thread runs every routine, one call after
 * the other). Registrations made before it wait for it. 0, also when it
 * already runs; -1 when the thread cannot be started.
 */
int routine_init(void);

/*
 * Registers fn(arg) to be called on the routine thread.
 * - interval_s > 0: called again interval_s seconds after each call began
 *   (a late call is not repeated to catch up).
 * - interval_s <= 0: the routine is still periodic, with the shortest
 *   period of 1 s (callers pass an unconfigured interval as 0 and rely on
 *   their routine being called again).
 * - run_now non-zero: the first call is made at once (as soon as the
 *   routine thread gets to it); delay_s is not used.
 * - run_now 0: the first call is made delay_s seconds after registration,
 *   or one period after it when delay_s <= 0.
 * Callers use (period, 0, fn, arg, 1) for "first run at once" and
 * (period, delay, fn, arg, 0) for "first run after delay".
 * 0; -1 for a NULL fn, a fn already registered, or no memory.
 */
int routine_register(int interval_s, int delay_s, routine_fn_t fn, void *arg, int run_now);

/*
 * Removes the routine fn. When fn is running on the routine thread at that
 * moment and the caller is another thread, waits until that call returned,
 * so the caller may free what the routine uses. 0; -1 when not registered.
 */
int routine_unregister(routine_fn_t fn);

/* Stops the routine thread (waits for a running call to return) and drops
 * every routine. routine_init may be called again afterwards. */
void routine_release(void);

/* A task: a function run on a thread of its own. */
typedef struct vtask vtask_t;
typedef void *(*task_fn_t)(void *arg);

/* Runs fn(arg) on a new thread. The handle, or NULL when fn is NULL or the
 * thread cannot be made. The handle is freed by task_await. */
vtask_t *task_async(task_fn_t fn, void *arg);

/*
 * Waits until the task's function has returned and frees the handle.
 * Several threads may wait for the same task at once; each returns 0 when it
 * has ended. -1 for NULL, a handle already awaited to its end, or a task
 * waiting for itself (which would never end).
 */
int task_await(vtask_t *task);

#ifdef __cplusplus
}
#endif

#endif
