// SPDX-License-Identifier: GPL-2.0
/*
 * flowlogk.ko: forwards the keel core's connection-log records to the log
 * daemon over the generic-netlink family "vtxlog_notify".
 *
 *   /proc/flowlogk/ctrl           "enable" / "disable" (first word, exact);
 *                                 reads {"enabled":N}
 *   /proc/flowlogk/malnl_userpid  the reader's netlink port, 4 bytes
 *   /proc/flowlogk/stats          queue and send counters (one JSON line)
 *
 * Forwarding is off after loading; keelctl switches it on once the log
 * daemon has written its port.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "keel_api.h"
#include "vtools.h"
#include "flowlogk.h"
#include "helper/h_task.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("flowlogk: connection-log records to the log daemon");
MODULE_VERSION("1.0");

/* ---- the log hook ---- */

int VtxLog_send(int level, u32 w1, u8 family, u8 b3, const u8 *mac,
		const u8 *src, u16 sport, const u8 *dst, u16 dport,
		u8 b9, u8 b10, u8 b11, u16 w12,
		const char *text1, int len1, const char *text2, int len2)
{
	if (!(READ_ONCE(g_env.flags) & ENV_F_ENABLED))
		return -EAGAIN;
	return H_Nlk_sendLog(level, w1, family, b3, mac, src, sport, dst,
			     dport, b9, b10, b11, w12, text1, len1, text2,
			     len2);
}
EXPORT_SYMBOL(VtxLog_send);

static int VtxLog_send_hook(int level, u32 w1, u8 family, u8 b3,
			    const u8 *mac, const u8 *src, u16 sport,
			    const u8 *dst, u16 dport, u8 b9, u8 b10, u8 b11,
			    u16 w12, const char *text1, int len1,
			    const char *text2, int len2)
{
	return VtxLog_send(level, w1, family, b3, mac, src, sport, dst, dport,
			   b9, b10, b11, w12, text1, len1, text2, len2);
}

static const struct keel_log_ops log_table = {
	.send = VtxLog_send_hook,
};

static int log_plug(void)
{
	return ApmLog_register(&log_table);
}

static void log_unplug(void)
{
	ApmLog_unregister();
}

static int AppLog_init(void)
{
	return 0;
}

static void AppLog_release(void)
{
}

/* ---- helpers and the netlink side ---- */

int Helper_init(void)
{
	int ret = H_Task_init();

	if (ret)
		return ret;
	return H_Nlk_init();
}

void Helper_release(void)
{
	H_Nlk_release();
	H_Task_release();
}

int Mal_init(void)
{
	if (MalProc_init())
		return -1;
	return MalNl_init();
}

void Mal_release(void)
{
	MalNl_release();
	MalProc_release();
}

/* ---- /proc/flowlogk/ctrl (the handlers are in ctrl.c) ---- */

static struct MalProc_desc ctrl_desc = {
	.slot = -1,
	.kind = MALPROC_SEQ_RW,
	.name = "ctrl",
	.show = Ctrl_show,
	.write = Ctrl_write,
};

static char *Stats_show(void)
{
	struct H_Task_stats t;

	H_Task_stats(&t);
	return kasprintf(GFP_KERNEL,
			 "{\"queued\":%u,\"max\":%u,\"peak\":%u,\"taken\":%llu,"
			 "\"done\":%llu,\"dropped\":%llu,\"sent\":%d,"
			 "\"send_failed\":%d,\"no_port\":%d,\"too_long\":%d,"
			 "\"no_memory\":%d}\n",
			 t.count, t.max, t.peak,
			 (unsigned long long)t.queued,
			 (unsigned long long)t.done,
			 (unsigned long long)t.dropped,
			 atomic_read(&g_stats.sent),
			 atomic_read(&g_stats.send_failed),
			 atomic_read(&g_stats.no_port),
			 atomic_read(&g_stats.too_long),
			 atomic_read(&g_stats.no_memory));
}

static struct MalProc_desc stats_desc = {
	.slot = -1,
	.kind = MALPROC_SEQ_R,
	.name = "stats",
	.show = Stats_show,
};

static int Ctrl_init(void)
{
	int ret = MalProc_register(&stats_desc);

	if (ret)
		return ret;
	return MalProc_register(&ctrl_desc);
}

static void Ctrl_release(void)
{
	MalProc_unregister(&ctrl_desc);
	MalProc_unregister(&stats_desc);
}

/* ---- start and stop ---- */

static int __init flowlogk_init(void)
{
	int ret;

	ret = Env_init();
	if (ret)
		return ret;
	ret = Mal_init();
	if (ret) {
		ret = -ENOMEM;
		goto out_mal;
	}
	ret = Helper_init();
	if (ret)
		goto out_helper;
	ret = AppLog_init();
	if (ret)
		goto out_applog;
	ret = log_plug();
	if (ret) {
		pr_err("register log hook failed: %d\n", ret);
		/* a load that fails leaves nothing behind */
		if (ret > 0)
			ret = -EINVAL;
		goto out_plug;
	}
	ret = Ctrl_init();
	if (ret)
		goto out_ctrl;
	return 0;

out_ctrl:
	Ctrl_release();
	log_unplug();
out_plug:
	AppLog_release();
out_applog:
	Helper_release();
out_helper:
out_mal:
	Mal_release();
	Env_release();
	return ret;
}

static void __exit flowlogk_exit(void)
{
	Ctrl_release();
	log_unplug();
	AppLog_release();
	Helper_release();
	Mal_release();
	Env_release();
}

module_init(flowlogk_init);
module_exit(flowlogk_exit);
