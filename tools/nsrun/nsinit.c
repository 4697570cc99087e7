/*
 * nsinit: process 1 of a namespace made by nsrun.
 *
 * Starts the command given on its command line and waits for it. Every
 * signal sent to process 1 from inside the namespace (a program asking init
 * to reboot or restart the router, say) is recorded, one line each, in
 * /run/nsinit.signals as "<signal number> <sender pid>", and otherwise
 * ignored. SIGTERM, SIGINT and SIGHUP sent from outside the namespace are
 * passed on to the command. Orphans are reaped. When the command ends, every
 * process left in the namespace is killed and nsinit exits with the
 * command's status (128 + signal when it was killed).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *record_path = "/run/nsinit.signals";

static void record_signal(const siginfo_t *si)
{
	FILE *f = fopen(record_path, "a");

	if (!f)
		return;
	fprintf(f, "%d %d\n", si->si_signo, (int)si->si_pid);
	fclose(f);
}

int main(int argc, char **argv)
{
	sigset_t all;
	pid_t child;
	int status = 0;

	if (argc < 2) {
		fprintf(stderr, "usage: nsinit command [args...]\n");
		return 2;
	}
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, NULL);

	child = fork();
	if (child < 0) {
		perror("nsinit: fork");
		return 1;
	}
	if (child == 0) {
		sigprocmask(SIG_UNBLOCK, &all, NULL);
		execvp(argv[1], argv + 1);
		fprintf(stderr, "nsinit: %s: %s\n", argv[1], strerror(errno));
		_exit(127);
	}

	for (;;) {
		siginfo_t si;
		int sig = sigwaitinfo(&all, &si);

		if (sig < 0)
			continue;
		if (sig == SIGCHLD) {
			pid_t p;
			int st;

			while ((p = waitpid(-1, &st, WNOHANG)) > 0) {
				if (p == child)
					goto done_with_status_from;
			}
			continue;
done_with_status_from:
			status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			break;
		}
		if (si.si_pid == 0 && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) {
			kill(child, sig);
			continue;
		}
		record_signal(&si);
	}
	/* The command is done: nothing else in the namespace outlives it. */
	kill(-1, SIGKILL);
	while (waitpid(-1, NULL, 0) > 0 || errno == EINTR)
		;
	return status;
}
