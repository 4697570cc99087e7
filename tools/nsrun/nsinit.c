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
 * Started as "nsinit --setup [--hostname NAME] [--ready] [--lay DIR]... --
 * command [args...]" (what nsrun does, as the first process of its fresh
 * namespaces), it first lays out the node as nsrun describes: the node's
 * root assembled in a tmpfs on /mnt, fresh /tmp, /run, /jffs and /data, the
 * checkout and the build trees kept, staged trees laid over /, the module
 * tools covered, /proc and /sys, the host name, loopback up and the client
 * port range; then it enters that root and goes on as process 1. All of it
 * is done here, with system calls, rather than by a script starting a
 * program per mount: a node is made in a few milliseconds of processor
 * time, where a program per step cost tens of them each on a busy machine.
 *
 * NSRUN_HOLD_FDS (file descriptors, separated by blanks) names descriptors
 * nsinit keeps open for its whole life without passing them on: a lock that
 * must be held exactly as long as the namespace lives (scripts/run.sh's run
 * lock). nsinit does not hand the variable on either.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <net/if.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

/* ---- the node's layout (nsinit --setup) ---- */

#define NODE "/mnt"

static void die(const char *fmt, ...)
{
	va_list ap;

	fputs("nsrun: ", stderr);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	exit(1);
}

static void usage_exit(void)
{
	fputs("usage: nsrun [--hostname NAME] [--ready] [--lay DIR]... [--with-parent PID] "
	      "[--hold-fd N]... -- command [args...]\n", stderr);
	exit(2);
}

/* snprintf that never cuts a path short. */
static void path_join3(char *out, const char *a, const char *b, const char *c)
{
	if (snprintf(out, PATH_MAX, "%s%s%s", a, b, c) >= PATH_MAX)
		die("path too long: %s%s%s", a, b, c);
}

static void path_join(char *out, const char *a, const char *b)
{
	path_join3(out, a, b, "");
}

static void do_mount(const char *src, const char *dst, const char *type, unsigned long flags,
		     const char *data)
{
	if (mount(src, dst, type, flags, data) != 0)
		die("mount %s on %s: %s", src ? src : "(none)", dst, strerror(errno));
}

static int is_dir(const char *p)
{
	struct stat st;

	return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

static int is_link(const char *p)
{
	struct stat st;

	return lstat(p, &st) == 0 && S_ISLNK(st.st_mode);
}

static void mkdir_p(const char *path)
{
	char buf[PATH_MAX];
	char *s;

	path_join(buf, path, "");
	for (s = buf + 1; *s; s++) {
		if (*s != '/')
			continue;
		*s = '\0';
		if (mkdir(buf, 0755) != 0 && errno != EEXIST)
			die("mkdir %s: %s", buf, strerror(errno));
		*s = '/';
	}
	if (mkdir(buf, 0755) != 0 && errno != EEXIST)
		die("mkdir %s: %s", buf, strerror(errno));
}

/* The machine's top-level folders, bound (with what is mounted below them)
 * into the node's root; its top-level links copied as links. /proc, /sys,
 * /tmp, /run, /jffs, /data and /mnt are the node's own. */
static void bind_top_level(void)
{
	static const char *const own[] = { "proc", "sys", "tmp", "run", "jffs", "data", "mnt",
					   "lost+found", NULL };
	DIR *d = opendir("/");
	struct dirent *e;

	if (!d)
		die("reading /: %s", strerror(errno));
	while ((e = readdir(d)) != NULL) {
		char from[PATH_MAX], to[PATH_MAX];
		int skip = 0, i;

		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		for (i = 0; own[i]; i++)
			skip |= !strcmp(e->d_name, own[i]);
		if (skip)
			continue;
		path_join(from, "/", e->d_name);
		path_join(to, NODE "/", e->d_name);
		if (is_link(from)) {
			char target[PATH_MAX];
			ssize_t n = readlink(from, target, sizeof(target) - 1);

			if (n < 0)
				die("readlink %s: %s", from, strerror(errno));
			target[n] = '\0';
			if (symlink(target, to) != 0)
				die("link %s: %s", to, strerror(errno));
		} else if (is_dir(from)) {
			if (mkdir(to, 0755) != 0)
				die("mkdir %s: %s", to, strerror(errno));
			do_mount(from, to, NULL, MS_BIND | MS_REC, NULL);
		}
	}
	closedir(d);
}

static int cmp_str(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The fresh /tmp, /run, /jffs and /data would hide a checkout or a build
 * tree that lives below them (a clone under /tmp, say): those folders are
 * bound back in at the same path. The candidates are the checkout holding
 * the runner, the working directory, FW_SOURCE_DIR, FW_BUILD_DIR, the folder
 * of nsinit itself and each folder of NSRUN_KEEP (colon-separated). */
static void keep_folders(const char *checkout, const char *self)
{
	enum { MAX_KEEP = 64 };
	char *cand[MAX_KEEP], *kept[MAX_KEEP], *bound[MAX_KEEP];
	int ncand = 0, nkept = 0, nbound = 0, i, j;
	char cwd[PATH_MAX], selfdir[PATH_MAX];
	const char *v;

	if (checkout)
		cand[ncand++] = strdup(checkout);
	if ((v = getenv("PWD")) != NULL)
		cand[ncand++] = strdup(v);
	else if (getcwd(cwd, sizeof(cwd)))
		cand[ncand++] = strdup(cwd);
	if ((v = getenv("FW_SOURCE_DIR")) != NULL)
		cand[ncand++] = strdup(v);
	if ((v = getenv("FW_BUILD_DIR")) != NULL)
		cand[ncand++] = strdup(v);
	path_join(selfdir, self, "");
	if (strrchr(selfdir, '/'))
		*strrchr(selfdir, '/') = '\0';
	cand[ncand++] = strdup(selfdir[0] ? selfdir : "/");
	if ((v = getenv("NSRUN_KEEP")) != NULL) {
		char *list = strdup(v), *save = NULL, *tok;

		for (tok = strtok_r(list, ":", &save); tok && ncand < MAX_KEEP;
		     tok = strtok_r(NULL, ":", &save))
			cand[ncand++] = strdup(tok);
		free(list);
	}
	for (i = 0; i < ncand; i++) {
		char real[PATH_MAX];

		if (!cand[i] || !cand[i][0] || !is_dir(cand[i]) || !realpath(cand[i], real))
			continue;
		if (strncmp(real, "/tmp/", 5) && strncmp(real, "/run/", 5) &&
		    strncmp(real, "/jffs/", 6) && strncmp(real, "/data/", 6))
			continue;
		kept[nkept++] = strdup(real);
	}
	/* Parents first, so a folder inside one already bound is not bound twice. */
	qsort(kept, nkept, sizeof(kept[0]), cmp_str);
	for (i = 0; i < nkept; i++) {
		char to[PATH_MAX];
		int inside = 0;

		for (j = 0; j < nbound; j++) {
			size_t n = strlen(bound[j]);

			inside |= !strcmp(kept[i], bound[j]) ||
				  (!strncmp(kept[i], bound[j], n) && kept[i][n] == '/');
		}
		if (inside)
			continue;
		path_join(to, NODE, kept[i]);
		mkdir_p(to);
		do_mount(kept[i], to, NULL, MS_BIND | MS_REC, NULL);
		bound[nbound++] = kept[i];
	}
}

/* Staged trees over /: one read-only overlay per top-level folder, the last
 * tree given on top, the machine's own folder (when there is one) at the
 * bottom; a folder only one tree has and the machine lacks is bound
 * read-only. Folders come first, then the links into them (lib -> usr/lib),
 * so that a link's overlay lies over the folder's. */
static void lay_trees(char **trees, int ntrees)
{
	enum { MAX_NAMES = 128 };
	char *names[MAX_NAMES], *lower[MAX_NAMES];
	int nnames = 0, i, t, pass;

	for (t = 0; t < ntrees; t++) {
		DIR *d = opendir(trees[t]);
		struct dirent *e;

		if (!d)
			die("--lay %s: %s", trees[t], strerror(errno));
		while ((e = readdir(d)) != NULL) {
			char dir[PATH_MAX], *joined;

			if (e->d_name[0] == '.')
				continue;
			path_join3(dir, trees[t], "/", e->d_name);
			if (!is_dir(dir))
				continue;
			for (i = 0; i < nnames && strcmp(names[i], e->d_name); i++)
				;
			if (i == nnames) {
				if (nnames == MAX_NAMES)
					die("--lay %s: too many folders", trees[t]);
				names[nnames] = strdup(e->d_name);
				lower[nnames++] = strdup(dir);
				continue;
			}
			/* a later tree lies over the earlier ones */
			if (asprintf(&joined, "%s:%s", dir, lower[i]) < 0)
				die("out of memory");
			free(lower[i]);
			lower[i] = joined;
		}
		closedir(d);
	}
	for (pass = 0; pass < 2; pass++) {
		for (i = 0; i < nnames; i++) {
			char target[PATH_MAX], opts[PATH_MAX * 2], source[PATH_MAX];
			const char *lw = lower[i];
			char *joined = NULL;

			path_join(target, NODE "/", names[i]);
			if (is_link(target) != pass)
				continue;
			if (pass) {
				char link[PATH_MAX];
				ssize_t n = readlink(target, link, sizeof(link) - 1);

				if (n < 0)
					die("readlink %s: %s", target, strerror(errno));
				link[n] = '\0';
				if (link[0] == '/')
					path_join(target, NODE, link);
				else
					path_join(target, NODE "/", link);
			}
			if (is_dir(target)) {
				if (asprintf(&joined, "%s:%s", lw, target) < 0)
					die("out of memory");
				lw = joined;
			} else {
				mkdir_p(target);
			}
			if (!strchr(lw, ':')) {
				do_mount(lw, target, NULL, MS_BIND, NULL);
				do_mount(NULL, target, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL);
			} else {
				if (snprintf(opts, sizeof(opts), "lowerdir=%s", lw) >= (int)sizeof(opts))
					die("--lay: too many trees over /%s", names[i]);
				snprintf(source, sizeof(source), "nsrun-lay-%s", names[i]);
				do_mount(source, target, "overlay", 0, opts);
			}
			free(joined);
		}
	}
}

/* Programs that put /usr/sbin and /sbin first on their PATH (keelctl does,
 * for what it starts) would find this machine's own module tools there,
 * which fail with the kernel's bare EPERM: where that folder holds any of
 * them, the refusing ones of noload/ are laid over it. */
static void cover_module_tools(const char *noload)
{
	static const char *const dirs[] = { "usr/sbin", "sbin", NULL };
	static const char *const tools[] = { "insmod", "modprobe", "rmmod", NULL };
	int i, j;

	for (i = 0; dirs[i]; i++) {
		char t[PATH_MAX];

		path_join(t, NODE "/", dirs[i]);
		if (!is_dir(t) || is_link(t))
			continue;
		for (j = 0; tools[j]; j++) {
			char tool[PATH_MAX], opts[PATH_MAX * 2 + 16], source[64];
			struct stat st;

			path_join3(tool, t, "/", tools[j]);
			if (lstat(tool, &st) != 0)
				continue;
			snprintf(opts, sizeof(opts), "lowerdir=%s:%s", noload, t);
			snprintf(source, sizeof(source), "nsrun-noload-%s",
				 i == 0 ? "usr-sbin" : "sbin");
			if (mount(source, t, "overlay", 0, opts) != 0)
				fprintf(stderr, "nsrun: the module tools in /%s could not be covered; "
					"there they fail without saying why\n", dirs[i]);
			break;
		}
	}
}

static void loopback_up(void)
{
	struct ifreq ifr;
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

	if (s < 0)
		die("socket: %s", strerror(errno));
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
		die("lo: %s", strerror(errno));
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
		die("lo up: %s", strerror(errno));
	close(s);
}

/* Client ports come from a range that holds none of the fixed ports the
 * programs and the tests' servers use (the highest below it is UPnP's 49152,
 * the lowest above it the Wi-Fi event port 60032): a connection made while a
 * server is still starting can then neither take its port nor meet itself on
 * it (a TCP self-connect, which looks like a listening server and then holds
 * the port for a minute). */
static void client_port_range(void)
{
	int fd = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
	static const char range[] = "50000 59999\n";

	if (fd < 0 || write(fd, range, sizeof(range) - 1) != (ssize_t)(sizeof(range) - 1))
		fputs("nsrun: could not set the client port range\n", stderr);
	if (fd >= 0)
		close(fd);
}

/* A parent named with --with-parent must still be the parent of the runner
 * (NSRUN_OUTER, which dies with it from here on). */
static void check_parent(void)
{
	const char *parent = getenv("NSRUN_PARENT"), *outer = getenv("NSRUN_OUTER");

	if (parent) {
		char path[64], line[256];
		long ppid = -1;
		FILE *f;

		snprintf(path, sizeof(path), "/proc/%s/status", outer ? outer : "0");
		f = fopen(path, "re");
		while (f && fgets(line, sizeof(line), f))
			if (!strncmp(line, "PPid:", 5))
				ppid = strtol(line + 5, NULL, 10);
		if (f)
			fclose(f);
		if (ppid != strtol(parent, NULL, 10))
			die("its parent has ended");
	}
	unsetenv("NSRUN_PARENT");
	unsetenv("NSRUN_OUTER");
}

/* Lays out the node and enters it; returns the index of the command in argv. */
static int setup_node(int argc, char **argv)
{
	const char *hostname = "node", *here = getenv("NSRUN_HERE");
	char *trees[64], checkout[PATH_MAX], noload[PATH_MAX], cwd[PATH_MAX], self[PATH_MAX];
	const char *pwd = getenv("PWD");
	int ntrees = 0, ready = 0, i = 2, d;
	struct stat a, b;

	check_parent();
	while (i < argc) {
		if (!strcmp(argv[i], "--hostname") || !strcmp(argv[i], "--lay")) {
			if (i + 1 >= argc) {
				fprintf(stderr, "nsrun: %s needs a value\n", argv[i]);
				usage_exit();
			}
			if (argv[i][2] == 'h') {
				hostname = argv[i + 1];
			} else {
				char real[PATH_MAX];

				if (!is_dir(argv[i + 1]) || !realpath(argv[i + 1], real)) {
					fprintf(stderr, "nsrun: --lay %s: no such folder\n", argv[i + 1]);
					exit(2);
				}
				if (ntrees == (int)(sizeof(trees) / sizeof(trees[0])))
					die("too many --lay");
				trees[ntrees++] = strdup(real);
			}
			i += 2;
		} else if (!strcmp(argv[i], "--ready")) {
			ready = 1;
			i++;
		} else if (!strcmp(argv[i], "--")) {
			i++;
			break;
		} else if (argv[i][0] == '-') {
			fprintf(stderr, "nsrun: unknown option %s\n", argv[i]);
			usage_exit();
		} else {
			break;
		}
	}
	if (i >= argc)
		usage_exit();
	if (!here)
		die("NSRUN_HERE is not set (start nodes with tools/nsrun/nsrun)");
	path_join(checkout, here, "/../..");
	path_join(noload, here, "/noload");
	/* The path nsrun started this program by: nsrun's from another node
	 * may have put a fresh build in its place (a rename) since. */
	if (getenv("NSRUN_INIT"))
		path_join(self, getenv("NSRUN_INIT"), "");
	else if (!realpath("/proc/self/exe", self))
		die("/proc/self/exe: %s", strerror(errno));
	/* The working directory the command starts in, by the name the caller
	 * knew it as when that name still leads there. */
	if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
	    a.st_dev == b.st_dev && a.st_ino == b.st_ino)
		path_join(cwd, pwd, "");
	else if (!getcwd(cwd, sizeof(cwd)))
		strcpy(cwd, "/");

	do_mount("nsrun-root", NODE, "tmpfs", 0, "mode=0755");
	bind_top_level();
	{
		static const char *const fresh[] = { "proc", "sys", "tmp", "run", "jffs", "data",
						     "mnt", NULL };
		char p[PATH_MAX];

		for (d = 0; fresh[d]; d++) {
			path_join(p, NODE "/", fresh[d]);
			mkdir_p(p);
		}
		do_mount("nsrun-tmp", NODE "/tmp", "tmpfs", 0, "mode=1777");
		do_mount("nsrun-jffs", NODE "/jffs", "tmpfs", 0, "mode=1777");
		do_mount("nsrun-data", NODE "/data", "tmpfs", 0, "mode=1777");
		do_mount("nsrun-run", NODE "/run", "tmpfs", 0, "mode=0755");
		mkdir_p(NODE "/run/lock");
		mkdir_p(NODE "/run/netns");
	}
	keep_folders(checkout, self);
	if (ntrees)
		lay_trees(trees, ntrees);
	cover_module_tools(noload);
	do_mount("sysfs", NODE "/sys", "sysfs", 0, NULL);
	do_mount("proc", NODE "/proc", "proc", 0, NULL);

	if (sethostname(hostname, strlen(hostname)) != 0)
		die("hostname %s: %s", hostname, strerror(errno));
	loopback_up();
	client_port_range();

	/* Module tools that say why they do nothing, first on the PATH. */
	{
		const char *path = getenv("PATH");
		char *newpath;
		size_t n = strlen(noload);
		const char *s = path;
		int found = 0;

		while (s && *s && !found) {
			const char *e = strchr(s, ':');
			size_t len = e ? (size_t)(e - s) : strlen(s);

			found = len == n && !strncmp(s, noload, n);
			s = e ? e + 1 : NULL;
		}
		if (!found) {
			if (asprintf(&newpath, "%s:%s", noload, path ? path : "") < 0)
				die("out of memory");
			setenv("PATH", newpath, 1);
			free(newpath);
		}
	}
	unsetenv("NSRUN_HERE");

	/* chroot rather than pivot_root: the machine's own root may itself be a
	 * chroot, which pivot_root cannot move. */
	if (chroot(NODE) != 0)
		die("chroot %s: %s", NODE, strerror(errno));
	if (chdir(cwd) != 0) {
		strcpy(cwd, "/");
		if (chdir("/") != 0)
			die("chdir /: %s", strerror(errno));
	}
	setenv("PWD", cwd, 1);
	/* Only now: a caller that enters the node through this process (nsenter
	 * -r -w) from here on finds the node's own root. */
	if (ready) {
		fputs("nsrun-ready\n", stdout);
		fflush(stdout);
	}
	return i;
}

int main(int argc, char **argv)
{
	sigset_t all;
	pid_t child;
	int status = 0;

	/* Every signal waits from the start (a stop sent while the node is still
	 * being laid out is taken up once the command runs): signals from
	 * outside the namespace that process 1 neither blocks nor handles are
	 * dropped. */
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, NULL);
	if (argc >= 2 && !strcmp(argv[1], "--setup")) {
		int cmd = setup_node(argc, argv);

		argv += cmd - 1;
		argc -= cmd - 1;
	}
	if (drop_module_capability() != 0) {
		perror("nsinit: dropping CAP_SYS_MODULE");
		return 1;
	}
	if (argc < 2) {
		fprintf(stderr, "usage: nsinit command [args...]\n");
		return 2;
	}
	hold_fds();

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
