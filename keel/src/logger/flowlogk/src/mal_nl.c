// SPDX-License-Identifier: GPL-2.0
/*
 * The generic-netlink family "vtxlog_notify" and the reader's port.
 *
 * The log daemon writes its netlink port id (4 bytes, host order) into
 * /proc/flowlogk/malnl_userpid; every record is then unicast to it as one
 * message: command VTXLOG_CMD_LOG with the attribute VTXLOG_ATTR_RECORD.
 * When the port refuses (the reader's socket is gone) it is forgotten until
 * the reader writes it again.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include "kcompat.h"
#include "flowlogk.h"

static u32 malnl_seq;		/* one per send attempt (worker only) */
static bool malnl_registered;

static const struct genl_multicast_group malnl_groups[] = {
	{ .name = VTXLOG_GROUP_NAME },
};

static struct genl_family malnl_family = {
	.name = VTXLOG_FAMILY_NAME,
	.version = VTXLOG_VERSION,
	.hdrsize = 0,
	.maxattr = VTXLOG_ATTR_MAX,
	.module = THIS_MODULE,
	.mcgrps = malnl_groups,
	.n_mcgrps = ARRAY_SIZE(malnl_groups),
};

int MalNl_send(const void *record, u32 length)
{
	u32 port = MalNl_port();
	struct sk_buff *skb;
	void *hdr;
	int ret;

	if (!record)
		return -EINVAL;
	if (!port) {
		atomic_inc(&g_stats.no_port);
		return -ENOTCONN;
	}
	skb = genlmsg_new(nla_total_size(length), GFP_ATOMIC);
	if (!skb) {
		atomic_inc(&g_stats.no_memory);
		return -ENOMEM;
	}
	hdr = genlmsg_put(skb, port, malnl_seq++, &malnl_family, 0,
			  VTXLOG_CMD_LOG);
	if (!hdr || nla_put(skb, VTXLOG_ATTR_RECORD, length, record)) {
		nlmsg_free(skb);
		atomic_inc(&g_stats.send_failed);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	/* never blocks; the buffer is consumed whatever the result */
	ret = genlmsg_unicast(&init_net, skb, port);
	if (ret == -ECONNREFUSED)
		MalNl_port_forget(port);
	if (ret)
		atomic_inc(&g_stats.send_failed);
	else
		atomic_inc(&g_stats.sent);
	return ret;
}

/* ---- /proc/flowlogk/malnl_userpid (the handlers are in mal_port.c) ---- */

static struct MalProc_desc malnl_port_desc = {
	.slot = -1,
	.kind = MALPROC_RAW_RW,
	.name = "malnl_userpid",
	.read = MalNl_port_read,
	.write = MalNl_port_write,
};

int MalNl_init(void)
{
	int ret;

	MalNl_port_reset();
	malnl_seq = 0;
	malnl_registered = false;
	ret = genl_register_family(&malnl_family);
	if (ret) {
		pr_err("flowlogk: netlink family: %d\n", ret);
		return -1;
	}
	malnl_registered = true;
	return MalProc_register(&malnl_port_desc);
}

void MalNl_release(void)
{
	MalProc_unregister(&malnl_port_desc);
	if (malnl_registered)
		genl_unregister_family(&malnl_family);
	malnl_registered = false;
	MalNl_port_reset();
}
