/*
 * The host daemon's micro-scheduler (stand-in).
 *
 * One thread runs everything: timers and descriptor callbacks are called
 * from cvx_usched_run / cvx_usched_poll / cvx_usched_advance, one at a time.
 * A timer is known by its (callback, argument) pair: adding a second timer
 * with the same pair is refused with CVX_USCHED_E_EXISTS and leaves the
 * running one unchanged.
 *
 * The clock is either the monotonic clock or, for tests, a virtual clock
 * that only moves when cvx_usched_advance is called.
 */
#ifndef PLATFORM_CVX_USCHED_H
#define PLATFORM_CVX_USCHED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvx_usched cvx_usched;

typedef void (*cvx_usched_timer_cb)(cvx_usched *sched, void *arg);
typedef void (*cvx_usched_fd_cb)(cvx_usched *sched, void *arg, int fd);

enum {
	CVX_USCHED_OK = 0,
	CVX_USCHED_E_GENERAL = -1,
	CVX_USCHED_E_INVAL = -2,
	CVX_USCHED_E_NOT_FOUND = -3,
	CVX_USCHED_E_NOMEM = -4,
	CVX_USCHED_E_FD = -5,
	CVX_USCHED_E_INJECTED = -6,
	CVX_USCHED_E_EXISTS = -7,
};

/* Waiting kinds of a descriptor. */
#define CVX_USCHED_FD_READ 1

/* Scheduler calls used by loaded libraries. */
int cvx_usched_add_timer(cvx_usched *sched, uint64_t usec, int16_t repeat,
			 cvx_usched_timer_cb cb, void *arg);
int cvx_usched_remove_timer(cvx_usched *sched, cvx_usched_timer_cb cb, void *arg);
int cvx_usched_add_fd_schedule(cvx_usched *sched, int fd, int type,
			       cvx_usched_fd_cb cb, void *arg);
int cvx_usched_remove_fd_schedule(cvx_usched *sched, int fd);
const char *cvx_usched_strerror(int code);

/* The host's side. */
cvx_usched *cvx_usched_create(int virtual_clock);
void cvx_usched_destroy(cvx_usched *sched);
/* Current time of the scheduler's clock in microseconds. */
uint64_t cvx_usched_now(const cvx_usched *sched);
/* Waits at most timeout_ms (real time) for descriptors, runs the ready
 * descriptor callbacks and then every timer that is due. Returns the number
 * of callbacks run, or -1 when select() failed. */
int cvx_usched_poll(cvx_usched *sched, int timeout_ms);
/* Virtual clock only: moves the clock forward by usec, firing every timer
 * that falls due on the way, in order of due time. Returns callbacks run. */
int cvx_usched_advance(cvx_usched *sched, uint64_t usec);
/* Runs until cvx_usched_stop (from a callback or a signal handler). */
int cvx_usched_run(cvx_usched *sched);
void cvx_usched_stop(cvx_usched *sched);

/* Test observation and failure injection. */
int cvx_usched_has_timer(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg);
/* Microseconds until the timer is due, or -1 when there is no such timer. */
int64_t cvx_usched_timer_remaining(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg);
/* Period of the timer (0 for one-shot), or -1 when absent. */
int64_t cvx_usched_timer_period(const cvx_usched *sched, cvx_usched_timer_cb cb, void *arg);
int cvx_usched_timer_count(const cvx_usched *sched);
int cvx_usched_has_fd(const cvx_usched *sched, int fd);
enum cvx_usched_op {
	CVX_USCHED_OP_ADD_TIMER = 0,
	CVX_USCHED_OP_REMOVE_TIMER = 1,
	CVX_USCHED_OP_ADD_FD = 2,
	CVX_USCHED_OP_REMOVE_FD = 3,
};
/* The next `count` calls of the operation fail with `code` (negative). */
void cvx_usched_inject_failure(cvx_usched *sched, enum cvx_usched_op op, int code, int count);
/* The same, after `skip` more calls that work normally. */
void cvx_usched_inject_failure_after(cvx_usched *sched, enum cvx_usched_op op, int skip, int code, int count);

#ifdef __cplusplus
}
#endif
#endif
