/* Running a program with a time limit. */
#ifndef VTOOLS_VEXEC_H
#define VTOOLS_VEXEC_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives the program's standard output as a stream, while the program
 * runs. It may read to the end or stop early; the stream is closed by the
 * library afterwards. Its result is not used.
 */
typedef int (*v_exec_cb_t)(FILE *out, void *arg);

/* Results of v_exec_timeout besides the exit status. */
#define V_EXEC_ERROR   (-1) /* bad arguments, or the program could not be started */
#define V_EXEC_TIMEOUT (-2) /* the program was still running at the limit and was killed */

/*
 * Starts argv[0] (searched in PATH when it holds no '/'; it must be an
 * executable file, else V_EXEC_ERROR without starting anything) with the argument
 * vector argv (NULL-terminated; never through a shell), in a process group
 * of its own, standard input from /dev/null, standard error inherited, signal
 * mask and dispositions reset. Its standard output is handed to cb(stream,
 * arg) on the calling thread (cb may be NULL: the output is read and
 * dropped). When timeout_s > 0 and the program still runs timeout_s seconds
 * after its start, the whole process group gets SIGKILL; output written
 * before that is still delivered to the stream, which then ends.
 * The program is always reaped before the call returns.
 * Returns the exit status (0..255), 128 + the signal number when it was
 * killed by a signal, V_EXEC_TIMEOUT when it was killed at the limit, or
 * V_EXEC_ERROR.
 */
int v_exec_timeout(char *const argv[], int timeout_s, v_exec_cb_t cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif
