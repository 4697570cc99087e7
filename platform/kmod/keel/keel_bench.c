// SPDX-License-Identifier: GPL-2.0
/*
 * Scan benchmark of the keel core stand-in, /proc/keel_test/bench:
 *
 *   write: blank-separated key=value words
 *            n=COUNT (1..10000000, required)  cpus=N (1..online CPUs,
 *            default all)  payload=HEX (the packet, required)
 *            work=scan|crc (default scan; crc: each packet's CRC-32
 *            instead of its scan, work that shares nothing between CPUs,
 *            to show how far the machine itself lets the CPUs scale)
 *          N threads, one bound to each of the first N online CPUs, start
 *          together; each hands COUNT copies of the packet (the client's
 *          first request on a TCP connection of its own) to the registered scan with bottom
 *          halves disabled, as the core does in softirq context. The match
 *          callback asks the registered name lookup for the packet's host
 *          name, as the core does for a request it classifies. The write
 *          returns when every thread is done.
 *   read:  "work=W cpus=N packets=P matches=M lookups=L found=F ns=T" of
 *          the last run (T: wall time from the common start to the last thread's
 *          end), or "none".
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <linux/ktime.h>
#include <linux/cpumask.h>
#include <linux/interrupt.h>
#include <linux/atomic.h>
#include <linux/crc32.h>
#include "kcompat.h"
#include "keel_internal.h"

#define BENCH_WRITE_MAX		8192
#define BENCH_PAYLOAD_MAX	2048
#define BENCH_COUNT_MAX		10000000u
#define BENCH_NAME_MAX		256

struct bench_worker {
	struct keel_conn conn;
	struct keel_endpoint a, b;
	struct keel_pkt pkt;
	u8 payload[BENCH_PAYLOAD_MAX];
	char name[BENCH_NAME_MAX];
	u32 count;
	bool crc;
	u32 sum;
	u64 matches, lookups, found;
};

static DEFINE_MUTEX(bench_lock);
static struct completion bench_go, bench_done;
static atomic_t bench_left;
static u64 bench_end;
static char bench_out[160] = "none\n";

static u8 bench_match_cb(void *ctx, struct keel_match *m)
{
	struct bench_worker *w = m->user;
	const struct keel_xapp_ops *xapp = rcu_dereference(keel_xapp);
	const struct keel_xdn_ops *xdn = rcu_dereference(keel_xdn);
	const char *host;
	int len, action, qos, content, sid;

	w->matches++;
	if (!xapp || !xapp->getHostname || !xdn || !xdn->scan_dn)
		return 1;
	if (xapp->getHostname(ctx, &host, &len) != 1 || len <= 0 ||
	    len >= BENCH_NAME_MAX)
		return 1;
	memcpy(w->name, host, len);
	w->name[len] = '\0';
	w->lookups++;
	if (xdn->scan_dn(w->name, len, &action, &qos, &content, &sid))
		w->found++;
	return 1;
}

static int bench_thread(void *data)
{
	struct bench_worker *w = data;
	const struct keel_xapp_ops *ops;
	u32 i;

	wait_for_completion(&bench_go);
	for (i = 0; i < w->count; i++) {
		/* every packet is the first of its connection */
		memset(w->conn.flags, 0, sizeof(w->conn.flags));
		if (w->crc) {
			w->sum += crc32_le(i, w->payload, w->pkt.payload_len);
			continue;
		}
		local_bh_disable();
		rcu_read_lock();
		ops = rcu_dereference(keel_xapp);
		if (ops && ops->scan)
			ops->scan(&w->conn, &w->pkt, bench_match_cb, w);
		rcu_read_unlock();
		local_bh_enable();
		if ((i & 255) == 255)
			cond_resched();
	}
	if (atomic_dec_and_test(&bench_left)) {
		bench_end = ktime_get_ns();
		complete(&bench_done);
	}
	return 0;
}

static int bench_parse(char *line, u32 *count, int *cpus, u8 *payload,
		       int *plen, bool *crc)
{
	char *cur = line, *key, *val;
	size_t hl;

	*count = 0;
	*cpus = num_online_cpus();
	*plen = -1;
	*crc = false;
	while ((key = strsep(&cur, " \t\n"))) {
		if (!*key)
			continue;
		val = strchr(key, '=');
		if (!val)
			return -EINVAL;
		*val++ = '\0';
		if (!strcmp(key, "n")) {
			if (kstrtou32(val, 10, count) || !*count ||
			    *count > BENCH_COUNT_MAX)
				return -EINVAL;
		} else if (!strcmp(key, "cpus")) {
			if (kstrtoint(val, 10, cpus) || *cpus < 1 ||
			    *cpus > (int)num_online_cpus())
				return -EINVAL;
		} else if (!strcmp(key, "work")) {
			if (!strcmp(val, "crc"))
				*crc = true;
			else if (strcmp(val, "scan"))
				return -EINVAL;
		} else if (!strcmp(key, "payload")) {
			hl = strlen(val);
			if (!hl || hl % 2 || hl / 2 > BENCH_PAYLOAD_MAX ||
			    hex2bin(payload, val, hl / 2))
				return -EINVAL;
			*plen = hl / 2;
		} else {
			return -EINVAL;
		}
	}
	return *count && *plen > 0 ? 0 : -EINVAL;
}

static void bench_worker_init(struct bench_worker *w, const u8 *payload,
			      int plen, u32 count, bool crc, int i)
{
	static const u8 src[4] = { 10, 0, 0, 2 }, dst[4] = { 93, 184, 216, 34 };

	memset(w, 0, sizeof(*w));
	memcpy(w->a.addr, src, 4);
	w->a.port = 40000 + i;
	memcpy(w->b.addr, dst, 4);
	w->b.port = 80;
	w->conn.kind = KEEL_KIND_TCP;
	w->conn.family = KEEL_FAMILY_IPV4;
	w->conn.ep_a = &w->a;
	w->conn.ep_b = &w->b;
	w->conn.pkts[1] = 1;
	memcpy(w->payload, payload, plen);
	/* the client's first request (direction 1, as the core counts) */
	w->pkt.dir = 1;
	w->pkt.ep[0] = &w->a;
	w->pkt.ep[1] = &w->b;
	w->pkt.cnt[1] = 1;
	w->pkt.payload = w->payload;
	w->pkt.payload_len = plen;
	w->count = count;
	w->crc = crc;
}

static int bench_run(u32 count, int cpus, const u8 *payload, int plen,
		     bool crc)
{
	struct bench_worker *w;
	struct task_struct *t;
	u64 start, packets = 0, matches = 0, lookups = 0, found = 0;
	int i = 0, cpu, started = 0;

	w = vzalloc(sizeof(*w) * cpus);
	if (!w)
		return -ENOMEM;
	reinit_completion(&bench_go);
	reinit_completion(&bench_done);
	atomic_set(&bench_left, cpus);
	for_each_online_cpu(cpu) {
		if (i == cpus)
			break;
		bench_worker_init(&w[i], payload, plen, count, crc, i);
		t = kthread_create(bench_thread, &w[i], "keel_bench/%d", cpu);
		if (IS_ERR(t))
			break;
		kthread_bind(t, cpu);
		wake_up_process(t);
		i++;
		started++;
	}
	if (started < cpus) {
		/* the threads that run count themselves off; the rest are
		 * counted off here, then all are let go and waited for */
		for (i = started; i < cpus; i++)
			if (atomic_dec_and_test(&bench_left))
				complete(&bench_done);
	}
	start = ktime_get_ns();
	complete_all(&bench_go);
	if (started)
		wait_for_completion(&bench_done);
	else
		bench_end = start;
	for (i = 0; i < started; i++) {
		packets += w[i].count;
		matches += w[i].matches;
		lookups += w[i].lookups;
		found += w[i].found;
	}
	snprintf(bench_out, sizeof(bench_out),
		 "work=%s cpus=%d packets=%llu matches=%llu lookups=%llu found=%llu ns=%llu\n",
		 crc ? "crc" : "scan", started, packets, matches, lookups, found, bench_end - start);
	vfree(w);
	return started == cpus ? 0 : -ENOMEM;
}

static int bench_show(struct seq_file *m, void *v)
{
	mutex_lock(&bench_lock);
	seq_puts(m, bench_out);
	mutex_unlock(&bench_lock);
	return 0;
}

static int bench_open(struct inode *inode, struct file *file)
{
	return single_open(file, bench_show, NULL);
}

static ssize_t bench_write(struct file *file, const char __user *buf,
			   size_t count, loff_t *ppos)
{
	char *line;
	u8 *payload;
	u32 n;
	int cpus, plen, ret;
	bool crc;

	if (count == 0 || count > BENCH_WRITE_MAX)
		return -EINVAL;
	line = memdup_user_nul(buf, count);
	if (IS_ERR(line))
		return PTR_ERR(line);
	payload = kmalloc(BENCH_PAYLOAD_MAX, GFP_KERNEL);
	if (!payload) {
		kfree(line);
		return -ENOMEM;
	}
	ret = bench_parse(line, &n, &cpus, payload, &plen, &crc);
	if (!ret) {
		mutex_lock(&bench_lock);
		ret = bench_run(n, cpus, payload, plen, crc);
		mutex_unlock(&bench_lock);
	}
	kfree(line);
	kfree(payload);
	return ret ? ret : (ssize_t)count;
}

KC_PROC_OPS(bench_ops, bench_open, seq_read, bench_write, seq_lseek,
	    single_release);

int keel_bench_init(struct proc_dir_entry *root)
{
	init_completion(&bench_go);
	init_completion(&bench_done);
	return proc_create("bench", 0644, root, &bench_ops) ? 0 : -ENOMEM;
}
