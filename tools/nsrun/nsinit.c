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
 *
 * Nothing in a node may load kernel modules into the machine it runs on:
 * before anything else, CAP_SYS_MODULE leaves the capability bounding set
 * and every other set of this process, so no process of the namespace can
 * have it again.
 *
 * NSRUN_HOLD_FDS (file descriptors, separated by blanks) names descriptors
 * nsinit keeps open for its whole life without passing them on: a lock that
 * must be held exactly as long as the namespace lives (scripts/run.sh's run
 * lock). nsinit does not hand the variable on either.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

/* CAP_SYS_MODULE out of the bounding, ambient, effective, permitted and
 * inheritable sets: what this process starts can neither use nor regain it. */
static int drop_module_capability(void)
{
	struct __user_cap_header_struct hdr = { _LINUX_CAPABILITY_VERSION_3, 0 };
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
	int i;

	if (prctl(PR_CAPBSET_DROP, CAP_SYS_MODULE, 0, 0, 0) != 0 && errno != EINVAL)
		return -1;
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_MODULE, 0, 0) != 0 &&
	    errno != EINVAL)
		return -1;
	if (syscall(SYS_capget, &hdr, data) != 0)
		return -1;
	for (i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
		__u32 bit = i == CAP_TO_INDEX(CAP_SYS_MODULE) ? CAP_TO_MASK(CAP_SYS_MODULE) : 0;

		data[i].effective &= ~bit;
		data[i].permitted &= ~bit;
		data[i].inheritable &= ~bit;
	}
	if (syscall(SYS_capset, &hdr, data) != 0)
		return -1;
	return prctl(PR_CAPBSET_READ, CAP_SYS_MODULE, 0, 0, 0) == 0 ? 0 : -1;
}

/* The descriptors of NSRUN_HOLD_FDS stay open here and close in the command. */
static void hold_fds(void)
{
	const char *list = getenv("NSRUN_HOLD_FDS");
	char *end;

	while (list && *list) {
		long fd = strtol(list, &end, 10);

		if (end == list)
			break;
		if (fd > 2)
			fcntl((int)fd, F_SETFD, FD_CLOEXEC);
		list = end;
	}
	unsetenv("NSRUN_HOLD_FDS");
}

int main(int argc, char **argv)
{
	sigset_t all;
	pid_t child;
	int status = 0;

	if (drop_module_capability() != 0) {
		perror("nsinit: dropping CAP_SYS_MODULE");
		return 1;
	}
	if (argc < 2) {
		fprintf(stderr, "usage: nsinit command [args...]\n");
		return 2;
	}
	hold_fds();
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
