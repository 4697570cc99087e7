// SPDX-License-Identifier: GPL-2.0
/*
 * Test drive of the keel core stand-in, under /proc/keel_test:
 *
 *   pkt      write: one packet as blank-separated key=value words
 *              conn=ID (0..63, required)  kind=N  family=1|2  dir=0|1
 *              src=ADDR:PORT  dst=ADDR:PORT  (IPv6 as [ADDR]:PORT)
 *              payload=HEX  hdr=HEX  saved=HEX  flags=HEX(8 bytes)
 *              cnt=A,B  cnt2=A,B  ret=N (the match callback's result, 1)
 *            or the word "reset" (forget every connection).
 *            kind and family are the connection's, set by its first
 *            packet; a later packet's endpoints are read in that family
 *            unless family= is given.
 *            The packet goes to the registered payload operations in
 *            softirq context (a tasklet): scan with the core's callback,
 *            then isAppData, isSTUN, checkExceptions.
 *            read: the outcome of the last packet:
 *              "scan <0|1>" (1 when a scan operation was called)
 *              "match sid=.. action=.. qos=.. type=.. cont=.. user=ok|bad
 *               host=.. ua=.. sni=.."   one line per match; a getter shows
 *               '-' when it returned 0, the value %pE-escaped, or
 *               "<outside>" when it pointed outside the payload, the
 *               header and the connection's saved data
 *              "isAppData=N isSTUN=N checkExceptions=N" ('-' when absent)
 *              "flags=HEX" the connection's flag bytes afterwards
 *   name     write: "dn NAME", "ip4 TEXT" or "ip6 TEXT"; read:
 *              "ret=N action=N qos=N content=N sid=N" (outputs start at -1)
 *              or "none" when nothing is registered
 *   log      write: key=value words n=COUNT(1..10000) level w1 family b3
 *              mac=AA:BB:CC:DD:EE:FF src=ADDR sport dst=ADDR dport b9 b10
 *              b11 w12 text1=WORD text2=WORD; fires the log hook COUNT
 *              times in softirq context, 250 to a tasklet run; read:
 *              "calls=N taken=N last=N"
 *   status   read: "xapp=0|1 xdn=0|1 log=0|1"
 *   fail     write "xapp", "xdn" or "log": register calls of that kind
 *              fail with -EIO until "none" is written (a switch rather
 *              than a count: insmod may try a module's init twice)
 *   journal  registrations and /proc/keel writes, oldest first; "clear"
 *   bench    the scan benchmark on several CPUs (keel_bench.c)
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/completion.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/inet.h>
#include <linux/if_ether.h>
#include <linux/vmalloc.h>
#include "kcompat.h"
#include "kjournal.h"
#include "keel_internal.h"

#define DRIVE_CONNS 64
#define DRIVE_WRITE_MAX 8192
#define DRIVE_OUT 4096
#define DRIVE_DATA_MAX 2048

struct drive_conn {
	bool used;
	struct keel_conn conn;
	struct keel_endpoint a, b;
	u8 saved[DRIVE_DATA_MAX];
};

enum drive_job { JOB_PKT, JOB_NAME, JOB_LOG };

struct drive_log_req {
	int n, level;
	u32 w1;
	u8 family, b3, b9, b10, b11;
	u16 w12, sport, dport;
	u8 mac[6], src[16], dst[16];
	bool has_mac, has_src, has_dst;
	char text1[128], text2[128];
	bool has_text1, has_text2;
	/* the chunk the tasklet runs, and the counts so far */
	int from, to, calls, taken, last;
	bool no_hook;
};

/* The one request in flight; drive_lock serialises the writers. */
static struct {
	enum drive_job job;
	/* packet */
	struct drive_conn *dc;
	struct keel_pkt pkt;
	struct keel_endpoint src, dst;
	u8 payload[DRIVE_DATA_MAX];
	u8 hdr[DRIVE_DATA_MAX];
	int cb_ret;
	void *cookie;
	/* name */
	int name_kind;
	char name[256];
	/* log */
	struct drive_log_req log;
	/* outcome, written by the tasklet */
	char *out;
	int out_len;
	struct completion done;
} rq;

static struct drive_conn *conns;
static char *pkt_out, *name_out, *log_out;
static DEFINE_MUTEX(drive_lock);
static struct tasklet_struct drive_tasklet;
static struct proc_dir_entry *test_root;

/* ---- journal ---------------------------------------------------------------- */

/* lines of 128 bytes; a written text's line breaks become blanks */
KJOURNAL_DEFINE(journal, 128, true);

void keel_journal_add(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	kjournal_vadd(&journal, fmt, ap);
	va_end(ap);
}

/* ---- small parsers ------------------------------------------------------------ */

static void out_add(const char *fmt, ...) __printf(1, 2);
static void out_add(const char *fmt, ...)
{
	va_list ap;

	if (rq.out_len >= DRIVE_OUT - 1)
		return;
	va_start(ap, fmt);
	rq.out_len += vscnprintf(rq.out + rq.out_len, DRIVE_OUT - rq.out_len,
				 fmt, ap);
	va_end(ap);
}

static int parse_u32(const char *s, u32 max, u32 *out)
{
	unsigned long long v;

	if (kstrtoull(s, 0, &v) || v > max)
		return -EINVAL;
	*out = (u32)v;
	return 0;
}

static int parse_hex(const char *s, u8 *buf, int max, s32 *len)
{
	size_t n = strlen(s);

	if (n % 2 || n / 2 > (size_t)max)
		return -EINVAL;
	if (n && hex2bin(buf, s, n / 2))
		return -EINVAL;
	*len = (s32)(n / 2);
	return 0;
}

static int parse_pair(const char *s, u16 out[2])
{
	char a[12], *comma;
	u32 x, y;

	if (strlen(s) >= sizeof(a))
		return -EINVAL;
	kc_strscpy(a, s, sizeof(a));
	comma = strchr(a, ',');
	if (!comma)
		return -EINVAL;
	*comma = '\0';
	if (parse_u32(a, 0xffff, &x) || parse_u32(comma + 1, 0xffff, &y))
		return -EINVAL;
	out[0] = x;
	out[1] = y;
	return 0;
}

/* ADDR (no port): 4 bytes for family 1, 16 for family 2 */
static int parse_addr(const char *s, int len, u32 family, u8 addr[16])
{
	memset(addr, 0, 16);
	if (family == KEEL_FAMILY_IPV4)
		return in4_pton(s, len, addr, -1, NULL) ? 0 : -EINVAL;
	return in6_pton(s, len, addr, -1, NULL) ? 0 : -EINVAL;
}

/* ADDR:PORT, or [ADDR]:PORT for IPv6 */
static int parse_endpoint(const char *s, u32 family, struct keel_endpoint *ep)
{
	const char *colon = strrchr(s, ':');
	const char *a = s;
	int alen;
	u32 port;

	if (!colon || parse_u32(colon + 1, 0xffff, &port))
		return -EINVAL;
	alen = colon - s;
	if (family == KEEL_FAMILY_IPV6) {
		if (alen < 2 || s[0] != '[' || colon[-1] != ']')
			return -EINVAL;
		a = s + 1;
		alen -= 2;
	}
	if (parse_addr(a, alen, family, ep->addr))
		return -EINVAL;
	ep->port = port;
	return 0;
}

static int parse_mac(const char *s, u8 mac[6])
{
	if (strlen(s) != 17)
		return -EINVAL;
	return mac_pton(s, mac) ? 0 : -EINVAL;
}

/* Splits "key=value" in place; NULL value when there is no '='. */
static char *next_word(char **cursor, char **value)
{
	char *w = strsep(cursor, " \t\n");

	while (w && !*w)
		w = strsep(cursor, " \t\n");
	if (!w)
		return NULL;
	*value = strchr(w, '=');
	if (*value)
		*(*value)++ = '\0';
	return w;
}

/* ---- softirq side ----------------------------------------------------------------- */

static bool in_region(const char *p, int len, const u8 *start, s32 size)
{
	const char *s = (const char *)start;

	return s && p >= s && len <= size && p - s <= size - len;
}

/* A getter may point into the payload, the header or the saved data. */
static bool in_packet(const char *p, int len)
{
	const struct keel_conn *c = &rq.dc->conn;

	return p && len >= 0 &&
	       (in_region(p, len, rq.pkt.payload, rq.pkt.payload_len) ||
		in_region(p, len, rq.pkt.hdr, rq.pkt.hdr_len) ||
		in_region(p, len, c->saved, c->saved_len));
}

static void show_getter(const char *label, void *ctx,
			int (*get)(void *, const char **, int *))
{
	const char *p = NULL;
	int len = -1;

	if (!get || get(ctx, &p, &len) != 1) {
		out_add(" %s=-", label);
		return;
	}
	if (!in_packet(p, len) && !(p && len == 0)) {
		out_add(" %s=<outside>", label);
		return;
	}
	out_add(" %s=%*pE", label, len, p);
}

static u8 drive_match_cb(void *ctx, struct keel_match *m)
{
	const struct keel_xapp_ops *ops = rcu_dereference(keel_xapp);

	out_add("match sid=%u action=%u qos=%u type=%u cont=%u user=%s",
		m->sid, m->action, m->qos, m->type, m->cont,
		m->user == rq.cookie ? "ok" : "bad");
	if (ops) {
		show_getter("host", ctx, ops->getHostname);
		show_getter("ua", ctx, ops->getUserAgent);
		show_getter("sni", ctx, ops->getSni);
	}
	out_add("\n");
	return (u8)rq.cb_ret;
}

static void run_pkt(void)
{
	const struct keel_xapp_ops *ops = rcu_dereference(keel_xapp);
	struct keel_conn *c = &rq.dc->conn;

	out_add("scan %d\n", ops && ops->scan ? 1 : 0);
	if (!ops) {
		out_add("isAppData=- isSTUN=- checkExceptions=-\n");
	} else {
		if (ops->scan)
			ops->scan(c, &rq.pkt, drive_match_cb, rq.cookie);
		if (ops->isAppData)
			out_add("isAppData=%d", ops->isAppData(c->kind,
				rq.pkt.payload, rq.pkt.payload_len));
		else
			out_add("isAppData=-");
		if (ops->isSTUN)
			out_add(" isSTUN=%d", ops->isSTUN(c));
		else
			out_add(" isSTUN=-");
		if (ops->checkExceptions)
			out_add(" checkExceptions=%d\n",
				ops->checkExceptions(c, &rq.pkt));
		else
			out_add(" checkExceptions=-\n");
	}
	out_add("flags=%8phN\n", c->flags);
}

static void run_name(void)
{
	const struct keel_xdn_ops *ops = rcu_dereference(keel_xdn);
	keel_xdn_fn fn = NULL;
	int action = -1, qos = -1, content = -1, sid = -1, ret;

	if (ops)
		fn = rq.name_kind == 0 ? ops->scan_dn :
		     rq.name_kind == 1 ? ops->scan_ip4 : ops->scan_ip6;
	if (!fn) {
		out_add("none\n");
		return;
	}
	ret = fn(rq.name, strlen(rq.name), &action, &qos, &content, &sid);
	out_add("ret=%d action=%d qos=%d content=%d sid=%d\n", ret, action,
		qos, content, sid);
}

/* One chunk of the log request: the hook fired for events from..to-1. */
static void run_log(void)
{
	const struct keel_log_ops *ops = rcu_dereference(keel_log);
	struct drive_log_req *l = &rq.log;
	int i;

	if (!ops || !ops->send) {
		l->no_hook = true;
		return;
	}
	for (i = l->from; i < l->to; i++) {
		l->last = ops->send(l->level, l->w1, l->family, l->b3,
				    l->has_mac ? l->mac : NULL,
				    l->has_src ? l->src : NULL, l->sport,
				    l->has_dst ? l->dst : NULL, l->dport,
				    l->b9, l->b10, l->b11, l->w12,
				    l->has_text1 ? l->text1 : NULL,
				    l->has_text1 ? (int)strlen(l->text1) : 0,
				    l->has_text2 ? l->text2 : NULL,
				    l->has_text2 ? (int)strlen(l->text2) : 0);
		l->calls++;
		if (l->last == 0)
			l->taken++;
	}
}

static void drive_tasklet_fn(unsigned long data)
{
	rcu_read_lock();
	switch (rq.job) {
	case JOB_PKT:
		run_pkt();
		break;
	case JOB_NAME:
		run_name();
		break;
	case JOB_LOG:
		run_log();
		break;
	}
	rcu_read_unlock();
	complete(&rq.done);
}

/* Runs the prepared request in softirq context and waits for it. */
static int drive_run(enum drive_job job, char *out)
{
	rq.job = job;
	rq.out = out;
	rq.out_len = 0;
	out[0] = '\0';
	reinit_completion(&rq.done);
	tasklet_schedule(&drive_tasklet);
	wait_for_completion(&rq.done);
	return 0;
}

/*
 * The log request in chunks of DRIVE_LOG_CHUNK events, each a tasklet run
 * of its own, this writer yielding between them: a burst of thousands of
 * events never holds one CPU in softirq context (and RCU without a
 * quiescent state) for the whole burst, as a slow guest would show.
 */
#define DRIVE_LOG_CHUNK 250

static void drive_log(char *out)
{
	struct drive_log_req *l = &rq.log;
	int n = l->n;

	l->calls = l->taken = l->last = 0;
	l->no_hook = false;
	for (l->from = 0; l->from < n && !l->no_hook; l->from = l->to) {
		l->to = min(n, l->from + DRIVE_LOG_CHUNK);
		drive_run(JOB_LOG, out);
		cond_resched();
	}
	rq.out = out;
	rq.out_len = 0;
	out[0] = '\0';
	out_add("calls=%d taken=%d last=%d\n", l->calls, l->taken, l->last);
}

/* ---- writers --------------------------------------------------------------------- */

static int pkt_request(char *line)
{
	char *cur = line, *key, *val;
	u32 id = DRIVE_CONNS, kind = KEEL_KIND_TCP, family = KEEL_FAMILY_IPV4;
	u32 dir = 0, v;
	bool have_src = false, have_dst = false, have_cnt = false;
	bool have_cnt2 = false, have_flags = false, have_saved = false;
	bool have_family = false;
	char *src_text = NULL, *dst_text = NULL;
	u16 cnt[2], cnt2[2] = { 0, 0 };
	u8 flags[8];
	s32 flen, saved_len = 0;
	static u8 saved[DRIVE_DATA_MAX];
	struct drive_conn *dc;

	memset(&rq.pkt, 0, sizeof(rq.pkt));
	rq.cb_ret = 1;
	while ((key = next_word(&cur, &val))) {
		if (!strcmp(key, "reset") && !val) {
			memset(conns, 0, sizeof(*conns) * DRIVE_CONNS);
			return 1;
		}
		if (!val)
			return -EINVAL;
		if (!strcmp(key, "conn")) {
			if (parse_u32(val, DRIVE_CONNS - 1, &id))
				return -EINVAL;
		} else if (!strcmp(key, "kind")) {
			if (parse_u32(val, 255, &kind))
				return -EINVAL;
		} else if (!strcmp(key, "family")) {
			if (parse_u32(val, 2, &family) || family == 0)
				return -EINVAL;
			have_family = true;
		} else if (!strcmp(key, "dir")) {
			if (parse_u32(val, 1, &dir))
				return -EINVAL;
		} else if (!strcmp(key, "src")) {
			src_text = val;
		} else if (!strcmp(key, "dst")) {
			dst_text = val;
		} else if (!strcmp(key, "payload")) {
			if (parse_hex(val, rq.payload, DRIVE_DATA_MAX,
				      &rq.pkt.payload_len))
				return -EINVAL;
			rq.pkt.payload = rq.payload;
		} else if (!strcmp(key, "hdr")) {
			if (parse_hex(val, rq.hdr, DRIVE_DATA_MAX,
				      &rq.pkt.hdr_len))
				return -EINVAL;
			rq.pkt.hdr = rq.hdr;
		} else if (!strcmp(key, "saved")) {
			if (parse_hex(val, saved, DRIVE_DATA_MAX, &saved_len))
				return -EINVAL;
			have_saved = true;
		} else if (!strcmp(key, "flags")) {
			if (parse_hex(val, flags, 8, &flen) || flen != 8)
				return -EINVAL;
			have_flags = true;
		} else if (!strcmp(key, "cnt")) {
			if (parse_pair(val, cnt))
				return -EINVAL;
			have_cnt = true;
		} else if (!strcmp(key, "cnt2")) {
			if (parse_pair(val, cnt2))
				return -EINVAL;
			have_cnt2 = true;
		} else if (!strcmp(key, "ret")) {
			if (parse_u32(val, 255, &v))
				return -EINVAL;
			rq.cb_ret = v;
		} else {
			return -EINVAL;
		}
	}
	if (id >= DRIVE_CONNS)
		return -EINVAL;
	/* a later packet of a connection is of the connection's family */
	if (conns[id].used && !have_family)
		family = conns[id].conn.family;
	/* endpoints are parsed once the family is known */
	memset(&rq.src, 0, sizeof(rq.src));
	memset(&rq.dst, 0, sizeof(rq.dst));
	if (src_text && parse_endpoint(src_text, family, &rq.src))
		return -EINVAL;
	if (dst_text && parse_endpoint(dst_text, family, &rq.dst))
		return -EINVAL;
	have_src = src_text != NULL;
	have_dst = dst_text != NULL;

	dc = &conns[id];
	if (!dc->used) {
		memset(dc, 0, sizeof(*dc));
		dc->used = true;
		dc->conn.kind = kind;
		dc->conn.family = family;
		dc->a = dir == 0 ? rq.src : rq.dst;
		dc->b = dir == 0 ? rq.dst : rq.src;
		dc->conn.ep_a = &dc->a;
		dc->conn.ep_b = &dc->b;
	}
	if (have_saved) {
		memcpy(dc->saved, saved, saved_len);
		dc->conn.saved = dc->saved;
		dc->conn.saved_len = saved_len;
	}
	if (have_flags)
		memcpy(dc->conn.flags, flags, 8);
	/* a packet without endpoints travels between the connection's own */
	if (!have_src)
		rq.src = dir == 0 ? dc->a : dc->b;
	if (!have_dst)
		rq.dst = dir == 0 ? dc->b : dc->a;
	if (dc->conn.pkts[dir] < 0xffff)
		dc->conn.pkts[dir]++;
	rq.dc = dc;
	rq.pkt.dir = dir;
	rq.pkt.ep[0] = &rq.src;
	rq.pkt.ep[1] = &rq.dst;
	rq.pkt.cnt[0] = have_cnt ? cnt[0] : dc->conn.pkts[0];
	rq.pkt.cnt[1] = have_cnt ? cnt[1] : dc->conn.pkts[1];
	rq.pkt.cnt2[0] = have_cnt2 ? cnt2[0] : 0;
	rq.pkt.cnt2[1] = have_cnt2 ? cnt2[1] : 0;
	rq.cookie = &rq.cookie;
	return 0;
}

static char *trim(char *s)
{
	char *end;

	while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
		s++;
	end = s + strlen(s);
	while (end > s && strchr(" \t\r\n", end[-1]))
		*--end = '\0';
	return s;
}

static int name_request(char *line)
{
	char *p = trim(line), *arg;

	arg = strpbrk(p, " \t");
	if (!arg)
		return -EINVAL;
	*arg++ = '\0';
	arg = trim(arg);
	if (!strcmp(p, "dn"))
		rq.name_kind = 0;
	else if (!strcmp(p, "ip4"))
		rq.name_kind = 1;
	else if (!strcmp(p, "ip6"))
		rq.name_kind = 2;
	else
		return -EINVAL;
	if (!*arg || strlen(arg) >= sizeof(rq.name))
		return -EINVAL;
	kc_strscpy(rq.name, arg, sizeof(rq.name));
	return 0;
}

static int log_request(char *line)
{
	struct drive_log_req *l = &rq.log;
	char *cur = line, *key, *val;
	char *src_text = NULL, *dst_text = NULL;
	u32 family;
	u32 v;

	memset(l, 0, sizeof(*l));
	l->n = 1;
	l->level = 6;
	l->family = 4;
	while ((key = next_word(&cur, &val))) {
		if (!val)
			return -EINVAL;
		if (!strcmp(key, "mac")) {
			if (parse_mac(val, l->mac))
				return -EINVAL;
			l->has_mac = true;
		} else if (!strcmp(key, "src")) {
			src_text = val;
		} else if (!strcmp(key, "dst")) {
			dst_text = val;
		} else if (!strcmp(key, "text1") || !strcmp(key, "text2")) {
			bool one = key[4] == '1';
			char *t = one ? l->text1 : l->text2;

			if (strlen(val) >= sizeof(l->text1))
				return -EINVAL;
			kc_strscpy(t, val, sizeof(l->text1));
			if (one)
				l->has_text1 = true;
			else
				l->has_text2 = true;
		} else if (!strcmp(key, "level")) {
			/* any int: the hook clamps */
			if (kstrtoint(val, 0, &l->level))
				return -EINVAL;
		} else {
			static const struct { const char *k; u32 max; } nums[] = {
				{ "n", 10000 }, { "w1", 0xffffffff },
				{ "family", 255 }, { "b3", 255 },
				{ "sport", 0xffff }, { "dport", 0xffff },
				{ "b9", 255 }, { "b10", 255 }, { "b11", 255 },
				{ "w12", 0xffff },
			};
			size_t i;

			for (i = 0; i < ARRAY_SIZE(nums); i++)
				if (!strcmp(key, nums[i].k))
					break;
			if (i == ARRAY_SIZE(nums) ||
			    parse_u32(val, nums[i].max, &v))
				return -EINVAL;
			switch (i) {
			case 0: if (v == 0) return -EINVAL; l->n = v; break;
			case 1: l->w1 = v; break;
			case 2: l->family = v; break;
			case 3: l->b3 = v; break;
			case 4: l->sport = v; break;
			case 5: l->dport = v; break;
			case 6: l->b9 = v; break;
			case 7: l->b10 = v; break;
			case 8: l->b11 = v; break;
			default: l->w12 = v; break;
			}
		}
	}
	/* addresses are parsed once the family is known, wherever it stood */
	family = l->family == 4 ? KEEL_FAMILY_IPV4 : KEEL_FAMILY_IPV6;
	if (src_text) {
		if (parse_addr(src_text, -1, family, l->src))
			return -EINVAL;
		l->has_src = true;
	}
	if (dst_text) {
		if (parse_addr(dst_text, -1, family, l->dst))
			return -EINVAL;
		l->has_dst = true;
	}
	return 0;
}

/* ---- /proc/keel_test files --------------------------------------------------------- */

enum drive_file { DF_PKT, DF_NAME, DF_LOG, DF_STATUS, DF_FAIL, DF_JOURNAL };

static const char *const drive_names[] = {
	[DF_PKT] = "pkt", [DF_NAME] = "name", [DF_LOG] = "log",
	[DF_STATUS] = "status", [DF_FAIL] = "fail", [DF_JOURNAL] = "journal",
};
static int drive_ids[ARRAY_SIZE(drive_names)];

static int drive_show(struct seq_file *m, void *v)
{
	int id = *(int *)m->private;

	switch (id) {
	case DF_PKT:
	case DF_NAME:
	case DF_LOG:
		mutex_lock(&drive_lock);
		seq_puts(m, id == DF_PKT ? pkt_out :
			    id == DF_NAME ? name_out : log_out);
		mutex_unlock(&drive_lock);
		return 0;
	case DF_STATUS:
		seq_printf(m, "xapp=%d xdn=%d log=%d\n",
			   keel_reg_active(KEEL_REG_XAPP),
			   keel_reg_active(KEEL_REG_XDN),
			   keel_reg_active(KEEL_REG_LOG));
		return 0;
	case DF_JOURNAL:
		kjournal_show(&journal, m);
		return 0;
	default:
		return 0;
	}
}

static int drive_open(struct inode *inode, struct file *file)
{
	return single_open(file, drive_show, kc_pde_data(inode));
}

static ssize_t drive_write(struct file *file, const char __user *buf,
			   size_t count, loff_t *ppos)
{
	int id = *(int *)((struct seq_file *)file->private_data)->private;
	char *line, *word;
	int ret = 0;

	if (count == 0 || count > DRIVE_WRITE_MAX)
		return -EINVAL;
	line = memdup_user_nul(buf, count);
	if (IS_ERR(line))
		return PTR_ERR(line);
	mutex_lock(&drive_lock);
	switch (id) {
	case DF_PKT:
		ret = pkt_request(line);
		if (ret == 0)
			drive_run(JOB_PKT, pkt_out);
		ret = ret > 0 ? 0 : ret;
		break;
	case DF_NAME:
		ret = name_request(line);
		if (ret == 0)
			drive_run(JOB_NAME, name_out);
		break;
	case DF_LOG:
		ret = log_request(line);
		if (ret == 0)
			drive_log(log_out);
		break;
	case DF_FAIL:
		word = trim(line);
		if (!strcmp(word, "none")) {
			keel_reg_fail(KEEL_REG_XAPP, false);
			keel_reg_fail(KEEL_REG_XDN, false);
			keel_reg_fail(KEEL_REG_LOG, false);
		} else if (!strcmp(word, "xapp")) {
			keel_reg_fail(KEEL_REG_XAPP, true);
		} else if (!strcmp(word, "xdn")) {
			keel_reg_fail(KEEL_REG_XDN, true);
		} else if (!strcmp(word, "log")) {
			keel_reg_fail(KEEL_REG_LOG, true);
		} else {
			ret = -EINVAL;
		}
		break;
	case DF_JOURNAL:
		if (strcmp(trim(line), "clear")) {
			ret = -EINVAL;
			break;
		}
		kjournal_clear(&journal);
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&drive_lock);
	kfree(line);
	return ret ? ret : (ssize_t)count;
}

KC_PROC_OPS(drive_ops, drive_open, seq_read, drive_write, seq_lseek,
	    single_release);

int keel_drive_init(struct proc_dir_entry *root)
{
	size_t i;

	conns = vzalloc(sizeof(*conns) * DRIVE_CONNS);
	pkt_out = kzalloc(DRIVE_OUT, GFP_KERNEL);
	name_out = kzalloc(DRIVE_OUT, GFP_KERNEL);
	log_out = kzalloc(DRIVE_OUT, GFP_KERNEL);
	if (!conns || !pkt_out || !name_out || !log_out)
		goto fail;
	init_completion(&rq.done);
	KC_TASKLET_INIT(&drive_tasklet, drive_tasklet_fn, 0);
	test_root = proc_mkdir("keel_test", NULL);
	if (!test_root)
		goto fail;
	for (i = 0; i < ARRAY_SIZE(drive_names); i++) {
		drive_ids[i] = i;
		if (!proc_create_data(drive_names[i], 0644, test_root,
				      &drive_ops, &drive_ids[i]))
			goto fail;
	}
	if (keel_bench_init(test_root))
		goto fail;
	return 0;
fail:
	proc_remove(test_root);
	test_root = NULL;
	vfree(conns);
	kfree(pkt_out);
	kfree(name_out);
	kfree(log_out);
	return -ENOMEM;
}

void keel_drive_exit(void)
{
	proc_remove(test_root);
	tasklet_kill(&drive_tasklet);
	vfree(conns);
	kfree(pkt_out);
	kfree(name_out);
	kfree(log_out);
}
