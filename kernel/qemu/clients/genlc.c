/*
 * genlc: a generic-netlink test client for the kernel test guest.
 *
 *   genlc send FAMILY CMD [ATTR ...] [-r N] [-t MS] [-V VERSION]
 *       sends one request (version 1, or VERSION) with the attributes and prints the
 *       acknowledgement as "ack <errno>" (0 or a negative errno); with -r it
 *       then prints up to N messages that come back to the socket.
 *   genlc listen FAMILY GROUP N [-t MS]
 *       joins the family's multicast group and prints up to N messages.
 *   genlc recv PORTFILE N [-t MS]
 *       writes the socket's port id (4 bytes, host order) into PORTFILE,
 *       as a log reader does, and prints up to N messages sent to it.
 *
 * ATTR: NUM=s:TEXT (NUL-terminated string), NUM=b:TEXT (bytes, no NUL),
 *       NUM=u32:VALUE, NUM=x:HEX.
 * A message prints as "msg cmd=<cmd> seq=<seq>" and one line per attribute:
 * "attr <type> len=<n> hex=<bytes> text=<printable text or ->".
 * -t is the wait for each message (default 2000 ms); running out of
 * messages prints "timeout". Exit 0 unless a step failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/socket.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#define BUF_SIZE 65536

static int sock_open(void)
{
	struct sockaddr_nl sa = { .nl_family = AF_NETLINK };
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);

	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
		perror("genlc: socket");
		exit(1);
	}
	return fd;
}

static uint32_t sock_port(int fd)
{
	struct sockaddr_nl sa;
	socklen_t len = sizeof(sa);

	if (getsockname(fd, (struct sockaddr *)&sa, &len) < 0) {
		perror("genlc: getsockname");
		exit(1);
	}
	return sa.nl_pid;
}

struct msg {
	char buf[8192];
	struct nlmsghdr *nh;
};

static int genl_version = 1;

static void msg_init(struct msg *m, uint16_t type, uint8_t cmd, uint16_t flags)
{
	struct genlmsghdr *gh;

	memset(m, 0, sizeof(*m));
	m->nh = (struct nlmsghdr *)m->buf;
	m->nh->nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
	m->nh->nlmsg_type = type;
	m->nh->nlmsg_flags = NLM_F_REQUEST | flags;
	m->nh->nlmsg_seq = 1;
	gh = NLMSG_DATA(m->nh);
	gh->cmd = cmd;
	gh->version = 1;
}

static int msg_put(struct msg *m, uint16_t type, const void *data, size_t len)
{
	struct nlattr *a;
	size_t at = NLMSG_ALIGN(m->nh->nlmsg_len);

	if (len > 0xffff - NLA_HDRLEN || at + NLA_ALIGN(NLA_HDRLEN + len) > sizeof(m->buf))
		return -1;
	a = (struct nlattr *)(m->buf + at);
	a->nla_type = type;
	a->nla_len = (uint16_t)(NLA_HDRLEN + len);
	memcpy((char *)a + NLA_HDRLEN, data, len);
	m->nh->nlmsg_len = (uint32_t)(at + NLA_ALIGN(a->nla_len));
	return 0;
}

static int wait_readable(int fd, int ms)
{
	struct pollfd p = { .fd = fd, .events = POLLIN };

	return poll(&p, 1, ms) > 0;
}

static void print_msg(const struct nlmsghdr *nh)
{
	const struct genlmsghdr *gh = NLMSG_DATA(nh);
	const char *p = (const char *)gh + GENL_HDRLEN;
	int left = (int)nh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);

	printf("msg cmd=%u seq=%u\n", gh->cmd, nh->nlmsg_seq);
	while (left >= NLA_HDRLEN) {
		const struct nlattr *a = (const struct nlattr *)p;
		int alen = a->nla_len - NLA_HDRLEN, i, printable = 1;
		const unsigned char *d = (const unsigned char *)p + NLA_HDRLEN;

		if (a->nla_len < NLA_HDRLEN || a->nla_len > left)
			break;
		printf("attr %u len=%d hex=", a->nla_type & NLA_TYPE_MASK, alen);
		for (i = 0; i < alen; i++)
			printf("%02x", d[i]);
		for (i = 0; i < alen; i++)
			if ((d[i] < 0x20 || d[i] > 0x7e) && !(d[i] == 0 && i == alen - 1))
				printable = 0;
		if (printable && alen > 0)
			printf(" text=%.*s\n", d[alen - 1] ? alen : alen - 1, (const char *)d);
		else
			printf(" text=-\n");
		p += NLA_ALIGN(a->nla_len);
		left -= NLA_ALIGN(a->nla_len);
	}
}

/*
 * Reads messages for up to n generic ones (n < 0: until the ack of seq).
 * Returns the ack's errno when waiting for an ack, else 0.
 */
static int receive(int fd, int n, int ms, int want_ack, int *ack)
{
	static char buf[BUF_SIZE];
	int got = 0;

	while (want_ack ? !ack[1] : got < n) {
		ssize_t len;
		struct nlmsghdr *nh;

		if (!wait_readable(fd, ms)) {
			printf("timeout\n");
			return -1;
		}
		len = recv(fd, buf, sizeof(buf), 0);
		if (len < 0) {
			perror("genlc: recv");
			return -1;
		}
		for (nh = (struct nlmsghdr *)buf; NLMSG_OK(nh, (size_t)len);
		     nh = NLMSG_NEXT(nh, len)) {
			if (nh->nlmsg_type == NLMSG_ERROR) {
				const struct nlmsgerr *e = NLMSG_DATA(nh);

				if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(*e)))
					continue;
				ack[0] = e->error;
				ack[1] = 1;
			} else if (nh->nlmsg_type >= NLMSG_MIN_TYPE) {
				if (nh->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
					continue;
				if (!want_ack) {
					print_msg(nh);
					got++;
				} else {
					ack[2] = 1;	/* a reply before the ack */
					print_msg(nh);
				}
			}
		}
	}
	return 0;
}

/* Family id and the id of one of its multicast groups (or -1). */
static int resolve(int fd, const char *family, const char *group, int *group_id)
{
	static char buf[BUF_SIZE];
	struct msg m;
	ssize_t len;
	struct nlmsghdr *nh;
	int id = -1;

	msg_init(&m, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
	m.nh->nlmsg_seq = 99;
	if (msg_put(&m, CTRL_ATTR_FAMILY_NAME, family, strlen(family) + 1) ||
	    send(fd, m.buf, m.nh->nlmsg_len, 0) < 0) {
		perror("genlc: resolve");
		return -1;
	}
	if (!wait_readable(fd, 2000))
		return -1;
	len = recv(fd, buf, sizeof(buf), 0);
	if (len < 0)
		return -1;
	if (group_id)
		*group_id = -1;
	for (nh = (struct nlmsghdr *)buf; NLMSG_OK(nh, (size_t)len); nh = NLMSG_NEXT(nh, len)) {
		const char *p;
		int left;

		if (nh->nlmsg_type != GENL_ID_CTRL ||
		    nh->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN))
			continue;
		p = (const char *)NLMSG_DATA(nh) + GENL_HDRLEN;
		left = (int)nh->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
		while (left >= NLA_HDRLEN) {
			const struct nlattr *a = (const struct nlattr *)p;

			if (a->nla_len < NLA_HDRLEN || a->nla_len > left)
				break;
			if ((a->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_ID &&
			    a->nla_len >= NLA_HDRLEN + 2)
				id = *(const uint16_t *)(p + NLA_HDRLEN);
			if ((a->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_MCAST_GROUPS &&
			    group && group_id) {
				const char *g = p + NLA_HDRLEN;
				int gl = a->nla_len - NLA_HDRLEN;

				while (gl >= NLA_HDRLEN) {	/* one nest per group */
					const struct nlattr *ga = (const struct nlattr *)g;
					const char *q = g + NLA_HDRLEN;
					int ql = ga->nla_len - NLA_HDRLEN, gid = -1, match = 0;

					if (ga->nla_len < NLA_HDRLEN || ga->nla_len > gl)
						break;
					while (ql >= NLA_HDRLEN) {
						const struct nlattr *qa = (const struct nlattr *)q;
						int dl = qa->nla_len - NLA_HDRLEN;

						if (qa->nla_len < NLA_HDRLEN || qa->nla_len > ql)
							break;
						if (qa->nla_type == CTRL_ATTR_MCAST_GRP_ID && dl >= 4)
							gid = *(const int32_t *)(q + NLA_HDRLEN);
						if (qa->nla_type == CTRL_ATTR_MCAST_GRP_NAME &&
						    dl > 0 && strnlen(q + NLA_HDRLEN, dl) < (size_t)dl &&
						    !strcmp(q + NLA_HDRLEN, group))
							match = 1;
						q += NLA_ALIGN(qa->nla_len);
						ql -= NLA_ALIGN(qa->nla_len);
					}
					if (match)
						*group_id = gid;
					g += NLA_ALIGN(ga->nla_len);
					gl -= NLA_ALIGN(ga->nla_len);
				}
			}
			p += NLA_ALIGN(a->nla_len);
			left -= NLA_ALIGN(a->nla_len);
		}
	}
	return id;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static int put_attr(struct msg *m, const char *arg)
{
	char *end, *colon;
	unsigned long type = strtoul(arg, &end, 10);
	const char *val;

	if (end == arg || *end != '=' || type == 0 || type > 0x3fff)
		return -1;
	colon = strchr(end, ':');
	if (!colon)
		return -1;
	val = colon + 1;
	if (!strncmp(end + 1, "s:", 2))
		return msg_put(m, (uint16_t)type, val, strlen(val) + 1);
	if (!strncmp(end + 1, "b:", 2))
		return msg_put(m, (uint16_t)type, val, strlen(val));
	if (!strncmp(end + 1, "u32:", 4)) {
		uint32_t v = (uint32_t)strtoul(val, NULL, 0);

		return msg_put(m, (uint16_t)type, &v, sizeof(v));
	}
	if (!strncmp(end + 1, "x:", 2)) {
		unsigned char bytes[4096];
		size_t n = strlen(val), i;

		if (n % 2 || n / 2 > sizeof(bytes))
			return -1;
		for (i = 0; i < n / 2; i++) {
			int hi = hexval(val[2 * i]), lo = hexval(val[2 * i + 1]);

			if (hi < 0 || lo < 0)
				return -1;
			bytes[i] = (unsigned char)(hi << 4 | lo);
		}
		return msg_put(m, (uint16_t)type, bytes, n / 2);
	}
	return -1;
}

static int usage(void)
{
	fprintf(stderr, "usage: genlc send FAMILY CMD [ATTR...] [-r N] [-t MS] [-V VERSION]\n"
			"       genlc listen FAMILY GROUP N [-t MS]\n"
			"       genlc recv PORTFILE N [-t MS]\n");
	return 2;
}

/* Takes "-t MS", "-r N" and "-V VERSION" off the end of the arguments. */
static void options(int *argc, char **argv, int *ms, int *replies)
{
	while (*argc >= 2 && argv[*argc - 2][0] == '-') {
		if (!strcmp(argv[*argc - 2], "-t"))
			*ms = atoi(argv[*argc - 1]);
		else if (!strcmp(argv[*argc - 2], "-r"))
			*replies = atoi(argv[*argc - 1]);
		else if (!strcmp(argv[*argc - 2], "-V"))
			genl_version = atoi(argv[*argc - 1]);
		else
			break;
		*argc -= 2;
	}
}

int main(int argc, char **argv)
{
	int ms = 2000, replies = 0, fd, id, ack[3] = { 0, 0, 0 };

	options(&argc, argv, &ms, &replies);
	if (argc < 2)
		return usage();
	fd = sock_open();
	if (!strcmp(argv[1], "send") && argc >= 4) {
		struct msg m;
		int i;

		id = resolve(fd, argv[2], NULL, NULL);
		if (id < 0) {
			printf("no family %s\n", argv[2]);
			return 1;
		}
		msg_init(&m, (uint16_t)id, (uint8_t)atoi(argv[3]), NLM_F_ACK);
		((struct genlmsghdr *)NLMSG_DATA(m.nh))->version = (uint8_t)genl_version;
		for (i = 4; i < argc; i++) {
			if (put_attr(&m, argv[i])) {
				fprintf(stderr, "genlc: bad attribute %s\n", argv[i]);
				return 2;
			}
		}
		if (send(fd, m.buf, m.nh->nlmsg_len, 0) < 0) {
			perror("genlc: send");
			return 1;
		}
		if (receive(fd, 0, ms, 1, ack))
			return 1;
		printf("ack %d\n", ack[0]);
		if (replies > 0 && receive(fd, replies, ms, 0, ack))
			return 1;
		return 0;
	}
	if (!strcmp(argv[1], "listen") && argc == 5) {
		int group = -1;

		id = resolve(fd, argv[2], argv[3], &group);
		if (id < 0 || group < 0) {
			printf("no family %s or group %s\n", argv[2], argv[3]);
			return 1;
		}
		if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group,
			       sizeof(group)) < 0) {
			perror("genlc: join");
			return 1;
		}
		printf("listening\n");
		fflush(stdout);
		return receive(fd, atoi(argv[4]), ms, 0, ack) ? 1 : 0;
	}
	if (!strcmp(argv[1], "recv") && argc == 4) {
		uint32_t port = sock_port(fd);
		int pf = open(argv[2], O_WRONLY);

		if (pf < 0 || write(pf, &port, sizeof(port)) != sizeof(port)) {
			perror("genlc: port file");
			return 1;
		}
		close(pf);
		printf("port %u\n", port);
		fflush(stdout);
		return receive(fd, atoi(argv[3]), ms, 0, ack) ? 1 : 0;
	}
	return usage();
}
