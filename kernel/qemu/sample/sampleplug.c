// SPDX-License-Identifier: GPL-2.0
/*
 * sampleplug.ko: a small client of vtools.ko and keel.ko for the guest
 * tests of the platform itself. It shows the shape our modules take:
 *
 *   /proc/vtx/sample       command file: "note TEXT" keeps TEXT,
 *                          "again" registers the payload table a second
 *                          time (refused), "log N" sets the log level,
 *                          "enable 0|1" switches the log descriptor
 *   /proc/vtx/sample_bulk  bulk file: counts begin/data/commit, keeps the
 *                          committed bytes; reads "begins=.. datas=..
 *                          commits=.. aborts=.. size=.. data=<text>";
 *                          a transfer beginning "SINK" is only counted
 *                          (any size; reads back as data=SINK)
 *   payload table          scan: an HTTP request ("GET ") matches with
 *                          sid 42, action 1, qos 2, type 3 and sets flag
 *                          bit 0; the Host getter returns its Host value;
 *                          "HOSTIN:HDR" / "HOSTIN:SAVED" match with sid 44
 *                          and the Host getter returns the whole header /
 *                          the connection's saved data
 *   name table             "example.com" -> action 1 qos 2 content 3 sid 4
 *   log hook               counts calls and keeps the last family and
 *                          addresses; /proc/vtx/sample reads them back
 *   "SLOW" payload         the scan busy-waits 400 ms (after setting
 *                          slow=1 in /proc/vtx/sample), then matches with
 *                          sid 43: unloading meanwhile must wait for it
 *   generic netlink        family "fwsample" (the compat forms of
 *                          kcompat.h in use): command 1 sets the note from
 *                          string attribute 1; command 2 echoes attribute 1
 *                          to the sender (command 2) and to the group
 *                          "fwsample_grp" (command 3)
 *   /proc/sample_port      a write of 4 bytes (a netlink port, host order)
 *                          makes the module send one message (command 4,
 *                          attribute 1 "hello") to that port
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/seq_file.h>
#include <linux/delay.h>
#include <linux/uaccess.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include "kcompat.h"
#include "vtools.h"
#include "keel_api.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("sample client of vtools and keel");

static struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("SAMPLE");

/* ---- command file ---- */
static char note[64];
static int log_calls, log_last_level;
static u32 log_last_w1;
static int log_last_len1;
/* the addresses of the last log call, as the hook saw them */
static DEFINE_SPINLOCK(log_addr_lock);
static u8 log_last_family;
static u8 log_last_src[16], log_last_dst[16];
static int log_last_alen;
static int slow_entered;
static atomic_t scans_running = ATOMIC_INIT(0);
static void *scratch;

static int _cmd_note(char *arg, int len)
{
	if (len <= 0)
		return -EINVAL;
	kc_strscpy(note, arg, sizeof(note));
	VTX_LOG(6, "note %s\n", note);
	return 0;
}

static const struct keel_xapp_ops sample_ops;

static int _cmd_again(char *arg, int len)
{
	return ApmXapp_register(&sample_ops);
}

static int _cmd_log(char *arg, int len)
{
	return vtx_log_cmd(&_vtx_log_, arg, len);
}

/* "enable 0|1": the log descriptor's enabled switch */
static int _cmd_enable(char *arg, int len)
{
	char *p = v_trim(arg);

	if (strcmp(p, "0") && strcmp(p, "1"))
		return -EINVAL;
	_vtx_log_.enabled = *p == '1';
	return 0;
}

static const struct procx_cmd sample_cmds[] = {
	{ "note", _cmd_note },
	{ "enable", _cmd_enable },
	{ "again", _cmd_again },
	{ "log", _cmd_log },
	{ NULL, NULL },
};

static int sample_show(struct seq_file *m)
{
	u8 src[16], dst[16], family;
	int alen;

	spin_lock_bh(&log_addr_lock);
	family = log_last_family;
	alen = log_last_alen;
	memcpy(src, log_last_src, sizeof(src));
	memcpy(dst, log_last_dst, sizeof(dst));
	spin_unlock_bh(&log_addr_lock);
	seq_printf(m, "note=%s level=%d log_calls=%d last_level=%d last_w1=%u last_len1=%d slow=%d\n",
		   note, _vtx_log_.level, READ_ONCE(log_calls),
		   READ_ONCE(log_last_level), READ_ONCE(log_last_w1),
		   READ_ONCE(log_last_len1), READ_ONCE(slow_entered));
	seq_printf(m, "last_family=%u last_src=%*phN last_dst=%*phN\n",
		   family, alen, src, alen, dst);
	return 0;
}

static const struct procx_desc sample_desc = {
	.name = "sample",
	.kind = PROCX_KIND_CMD,
	.cmds = sample_cmds,
	.show = sample_show,
};

/* ---- bulk file ---- */
#define BULK_MAX 256
static struct {
	int begins, datas, commits, aborts;
	char open[BULK_MAX + 1];
	int open_len;
	bool is_open;
	char done[BULK_MAX + 1];
	int done_len;
	/* a transfer that begins with "SINK" is only counted, at any size */
	bool sink;
	int sink_len;
} bulk;

static int bulk_append(const char *data, int len)
{
	if (bulk.sink && len >= 0 && len <= INT_MAX - bulk.sink_len) {
		bulk.sink_len += len;
		return len;
	}
	if (len < 0 || len > BULK_MAX - bulk.open_len) {
		/* as the real loaders do: an overflow drops the transfer */
		bulk.is_open = false;
		return -ENOMEM;
	}
	memcpy(bulk.open + bulk.open_len, data, len);
	bulk.open_len += len;
	return len;
}

static int _bulk_write(int type, const char *data, int len)
{
	switch (type) {
	case PROCX_BULK_BEGIN:
		bulk.begins++;
		bulk.is_open = true;
		bulk.open_len = 0;
		bulk.sink = len >= 4 && !memcmp(data, "SINK", 4);
		bulk.sink_len = 0;
		return bulk_append(data, len);
	case PROCX_BULK_DATA:
		bulk.datas++;
		if (!bulk.is_open)
			return -EINVAL;
		return bulk_append(data, len);
	case PROCX_BULK_COMMIT:
		bulk.commits++;
		if (!bulk.is_open)
			return -EINVAL;
		if (bulk.sink) {
			kc_strscpy(bulk.done, "SINK", sizeof(bulk.done));
			bulk.done_len = bulk.sink_len;
		} else {
			memcpy(bulk.done, bulk.open, bulk.open_len);
			bulk.done_len = bulk.open_len;
			bulk.done[bulk.done_len] = '\0';
		}
		bulk.is_open = false;
		return 0;
	default:
		bulk.aborts++;
		bulk.is_open = false;
		return -EINVAL;
	}
}

static int bulk_show(struct seq_file *m)
{
	seq_printf(m, "begins=%d datas=%d commits=%d aborts=%d size=%d data=%s\n",
		   bulk.begins, bulk.datas, bulk.commits, bulk.aborts,
		   bulk.done_len, bulk.done);
	return 0;
}

static const struct procx_desc sample_bulk_desc = {
	.name = "sample_bulk",
	.kind = PROCX_KIND_BULK,
	.bulk = _bulk_write,
	.show = bulk_show,
};

/* ---- payload operations ---- */
struct sample_ctx {
	const char *host;
	int host_len;
};

static void sample_scan(struct keel_conn *conn, struct keel_pkt *pkt,
			keel_match_cb cb, void *user)
{
	struct sample_ctx ctx = { NULL, 0 };
	struct keel_match m = {
		.action = 1, .user = user, .sid = 42, .qos = 2, .type = 3,
	};
	const char *p = (const char *)pkt->payload, *end, *h;

	atomic_inc(&scans_running);
	if (p && pkt->payload_len == 4 && !memcmp(p, "SLOW", 4)) {
		WRITE_ONCE(slow_entered, 1);
		mdelay(400);
		m.sid = 43;
		if (cb)
			cb(&ctx, &m);
		goto out;
	}
	/* "HOSTIN:HDR" / "HOSTIN:SAVED": the host is that whole region */
	if (p && pkt->payload_len == 10 && !memcmp(p, "HOSTIN:HDR", 10)) {
		ctx.host = (const char *)pkt->hdr;
		ctx.host_len = pkt->hdr_len;
		m.sid = 44;
		if (cb)
			cb(&ctx, &m);
		goto out;
	}
	if (p && pkt->payload_len == 12 && !memcmp(p, "HOSTIN:SAVED", 12)) {
		ctx.host = (const char *)conn->saved;
		ctx.host_len = conn->saved_len;
		m.sid = 44;
		if (cb)
			cb(&ctx, &m);
		goto out;
	}
	if (!p || pkt->payload_len < 4 || memcmp(p, "GET ", 4))
		goto out;
	end = p + pkt->payload_len;
	h = strnstr(p, "\r\nHost: ", pkt->payload_len);
	if (h) {
		h += 8;
		ctx.host = h;
		while (h < end && *h != '\r')
			h++;
		ctx.host_len = h - ctx.host;
	}
	conn->flags[0] |= 1;
	if (cb)
		cb(&ctx, &m);
out:
	atomic_dec(&scans_running);
}

static int sample_getHostname(void *c, const char **out, int *len)
{
	struct sample_ctx *ctx = c;

	if (!ctx || !out || !len || !ctx->host)
		return 0;
	*out = ctx->host;
	*len = ctx->host_len;
	return 1;
}

static int sample_isAppData(u32 kind, const u8 *payload, int len)
{
	return payload && len > 0;
}

static int sample_isSTUN(struct keel_conn *conn)
{
	return !!(conn->flags[0] & (1 << 5));
}

static int sample_checkExceptions(struct keel_conn *conn,
				  struct keel_pkt *pkt)
{
	return !sample_isAppData(conn->kind, pkt->payload, pkt->payload_len);
}

static const struct keel_xapp_ops sample_ops = {
	.scan = sample_scan,
	.getHostname = sample_getHostname,
	.isAppData = sample_isAppData,
	.isSTUN = sample_isSTUN,
	.checkExceptions = sample_checkExceptions,
};

static int sample_dn(const char *text, int len, int *action, int *qos,
		     int *content, int *sid)
{
	if (len != 11 || strcmp(text, "example.com"))
		return 0;
	*action = 1;
	*qos = 2;
	*content = 3;
	*sid = 4;
	return 1;
}

static const struct keel_xdn_ops sample_xdn = { .scan_dn = sample_dn };

static int sample_log_send(int level, u32 w1, u8 family, u8 b3,
			   const u8 *mac, const u8 *src, u16 sport,
			   const u8 *dst, u16 dport, u8 b9, u8 b10, u8 b11,
			   u16 w12, const char *text1, int len1,
			   const char *text2, int len2)
{
	WRITE_ONCE(log_calls, log_calls + 1);
	WRITE_ONCE(log_last_level, level);
	WRITE_ONCE(log_last_w1, w1);
	WRITE_ONCE(log_last_len1, len1);
	spin_lock_bh(&log_addr_lock);
	log_last_family = family;
	log_last_alen = family == 4 ? 4 : 16;
	memset(log_last_src, 0, sizeof(log_last_src));
	memset(log_last_dst, 0, sizeof(log_last_dst));
	if (src)
		memcpy(log_last_src, src, log_last_alen);
	if (dst)
		memcpy(log_last_dst, dst, log_last_alen);
	spin_unlock_bh(&log_addr_lock);
	return 0;
}

static const struct keel_log_ops sample_log = { .send = sample_log_send };

/* ---- generic netlink ---- */
static const struct nla_policy sample_policy[2] = {
	[1] = { .type = NLA_NUL_STRING, .len = sizeof(note) - 1 },
};

static struct genl_family sample_family;

static int sample_genl_note(struct sk_buff *skb, struct genl_info *info)
{
	if (!info->attrs[1])
		return -EINVAL;
	if (kc_nla_strscpy(note, info->attrs[1], sizeof(note)) < 0)
		return -E2BIG;
	return 0;
}

/* A message of the family with attribute 1 holding text; NULL on failure. */
static struct sk_buff *sample_genl_msg(u32 portid, u32 seq, u8 cmd,
				       const char *text)
{
	struct sk_buff *skb = genlmsg_new(nla_total_size(strlen(text) + 1),
					  GFP_KERNEL);
	void *hdr;

	if (!skb)
		return NULL;
	hdr = genlmsg_put(skb, portid, seq, &sample_family, 0, cmd);
	if (!hdr || nla_put_string(skb, 1, text)) {
		nlmsg_free(skb);
		return NULL;
	}
	genlmsg_end(skb, hdr);
	return skb;
}

static int sample_genl_echo(struct sk_buff *skb, struct genl_info *info)
{
	char text[64];
	struct sk_buff *reply, *multi;

	if (!info->attrs[1] ||
	    kc_nla_strscpy(text, info->attrs[1], sizeof(text)) < 0)
		return -EINVAL;
	multi = sample_genl_msg(0, 0, 3, text);
	if (multi)	/* nobody listening is no error of ours */
		genlmsg_multicast(&sample_family, multi, 0, 0, GFP_KERNEL);
	reply = sample_genl_msg(info->snd_portid, info->snd_seq, 2, text);
	if (!reply)
		return -ENOMEM;
	return genlmsg_reply(reply, info);
}

static const struct genl_ops sample_genl_ops[] = {
	{
		.cmd = 1,
		KC_GENL_OPS_LEGACY_VALIDATE
		KC_GENL_OP_POLICY(sample_policy)
		.doit = sample_genl_note,
	},
	{
		.cmd = 2,
		KC_GENL_OPS_LEGACY_VALIDATE
		KC_GENL_OP_POLICY(sample_policy)
		.doit = sample_genl_echo,
	},
};

static const struct genl_multicast_group sample_groups[] = {
	{ .name = "fwsample_grp" },
};

static ssize_t sample_port_write(struct file *file, const char __user *buf,
				 size_t count, loff_t *ppos)
{
	struct sk_buff *skb;
	u32 port;
	int ret;

	if (count != sizeof(port))
		return -EINVAL;
	if (copy_from_user(&port, buf, sizeof(port)))
		return -EFAULT;
	skb = sample_genl_msg(port, 0, 4, "hello");
	if (!skb)
		return -ENOMEM;
	ret = genlmsg_unicast(&init_net, skb, port);
	return ret < 0 ? ret : (ssize_t)count;
}

static int sample_port_open(struct inode *inode, struct file *file)
{
	return nonseekable_open(inode, file);
}

KC_PROC_OPS(sample_port_ops, sample_port_open, NULL, sample_port_write,
	    no_llseek, NULL);
static struct proc_dir_entry *sample_port_pde;

static struct genl_family sample_family = {
	.name = "fwsample",
	.version = 1,
	KC_GENL_FAMILY_POLICY(sample_policy, 1),
	KC_GENL_LEGACY_OPS_BELOW(3)
	.module = THIS_MODULE,
	.ops = sample_genl_ops,
	.n_ops = ARRAY_SIZE(sample_genl_ops),
	.mcgrps = sample_groups,
	.n_mcgrps = ARRAY_SIZE(sample_groups),
};

static int __init sample_init(void)
{
	int ret;

	scratch = kc_vmalloc_gfp(PAGE_SIZE, GFP_KERNEL | __GFP_ZERO);
	if (!scratch)
		return -ENOMEM;
	ret = genl_register_family(&sample_family);
	if (ret)
		goto out_mem;
	sample_port_pde = proc_create("sample_port", 0200, NULL,
				      &sample_port_ops);
	if (!sample_port_pde) {
		ret = -ENOMEM;
		goto out_genl_only;
	}
	ret = procx_register(&sample_desc, NULL);
	if (ret)
		goto out_genl;
	ret = procx_register(&sample_bulk_desc, NULL);
	if (ret)
		goto out_cmd;
	ret = ApmXapp_register(&sample_ops);
	if (ret)
		goto out_bulk;
	ret = ApmXdn_register(&sample_xdn);
	if (ret)
		goto out_xapp;
	ret = ApmLog_register(&sample_log);
	if (ret)
		goto out_xdn;
	VTX_LOG(6, "start\n");
	return 0;
out_xdn:
	ApmXdn_unregister();
out_xapp:
	ApmXapp_unregister();
out_bulk:
	procx_unregister("sample_bulk");
out_cmd:
	procx_unregister("sample");
out_genl:
	proc_remove(sample_port_pde);
out_genl_only:
	genl_unregister_family(&sample_family);
out_mem:
	vfree(scratch);
	return ret;
}

static void __exit sample_exit(void)
{
	ApmLog_unregister();
	ApmXdn_unregister();
	ApmXapp_unregister();
	/* the core promised: no call into us is left once unregister returns */
	WARN_ON(atomic_read(&scans_running));
	procx_unregister("sample_bulk");
	procx_unregister("sample");
	proc_remove(sample_port_pde);
	genl_unregister_family(&sample_family);
	vfree(scratch);
	VTX_LOG(6, "stop\n");
}

module_init(sample_init);
module_exit(sample_exit);
