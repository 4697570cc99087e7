// SPDX-License-Identifier: GPL-2.0
/*
 * vbusplug.ko: a kernel client of vbus.ko for the guest tests.
 *
 *   topic "bus/echo"     answers the sender with topic "bus/echo/reply",
 *                        type + 1, the request's sequence and its data
 *   topic "bus/fanout"   broadcasts the data to the group: topic
 *                        "bus/fanout", type 7, sequence 0 (the bus's count)
 *   /proc/vtx/vbusplug   commands: "sub TOPIC" and "unsub TOPIC" (an echo
 *                        subscription; the bus's result is the write's),
 *                        "fmt TEXT" (vbus_multicastFormat on "bus/fmt"),
 *                        "seq0" (vbus_multicast on "bus/seq", sequence 0);
 *                        a read gives "calls=N type=N len=N port=N
 *                        last=<result of the last send>"
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/seq_file.h>
#include "vtools.h"
#include "vbus.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test subscriber of the message bus");

static struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("vbusplug");

static atomic_t calls = ATOMIC_INIT(0);
static u32 last_type, last_port;
static size_t last_len;
static int last_send;

static void _echo(u32 portid, const struct vbus_msg *msg)
{
	struct vbus_msg reply = {
		.seq = msg->seq,
		.topic = "bus/echo/reply",
		.type = msg->type + 1,
		.data = msg->data,
		.data_len = msg->data_len,
	};

	atomic_inc(&calls);
	WRITE_ONCE(last_type, msg->type);
	WRITE_ONCE(last_len, msg->data_len);
	WRITE_ONCE(last_port, portid);
	WRITE_ONCE(last_send, vbus_unicast(portid, &reply));
}

static void _fanout(u32 portid, const struct vbus_msg *msg)
{
	struct vbus_msg out = {
		.topic = "bus/fanout",
		.type = 7,
		.data = msg->data,
		.data_len = msg->data_len,
	};

	atomic_inc(&calls);
	WRITE_ONCE(last_port, portid);
	WRITE_ONCE(last_send, vbus_multicast(&out));
}

/* topics of "sub", taken back at unload (process context only) */
#define PLUG_SUBS 8
static char plug_subs[PLUG_SUBS][VBUS_TOPIC_MAX + 1];

static int _cmd_sub(char *arg, int len)
{
	char *topic = v_trim(arg);
	int i, ret;

	for (i = 0; i < PLUG_SUBS && plug_subs[i][0]; i++)
		;
	if (i == PLUG_SUBS)
		return -ENOSPC;
	ret = vbus_subscribe(topic, _echo);
	if (!ret)
		strscpy(plug_subs[i], topic, sizeof(plug_subs[i]));
	return ret;
}

static int _cmd_unsub(char *arg, int len)
{
	char *topic = v_trim(arg);
	int i;

	for (i = 0; i < PLUG_SUBS; i++)
		if (!strcmp(plug_subs[i], topic))
			plug_subs[i][0] = '\0';
	return vbus_unsubscribe(topic);
}

static int _cmd_fmt(char *arg, int len)
{
	WRITE_ONCE(last_send, vbus_multicastFormat("bus/fmt", "<%s>", arg));
	return 0;
}

static int _cmd_seq0(char *arg, int len)
{
	struct vbus_msg msg = { .topic = "bus/seq" };

	WRITE_ONCE(last_send, vbus_multicast(&msg));
	return 0;
}

static const struct procx_cmd plug_cmds[] = {
	{ "sub", _cmd_sub },
	{ "unsub", _cmd_unsub },
	{ "fmt", _cmd_fmt },
	{ "seq0", _cmd_seq0 },
	{ NULL, NULL },
};

static int plug_show(struct seq_file *m)
{
	seq_printf(m, "calls=%d type=%u len=%zu port=%u last=%d\n",
		   atomic_read(&calls), READ_ONCE(last_type),
		   READ_ONCE(last_len), READ_ONCE(last_port),
		   READ_ONCE(last_send));
	return 0;
}

static const struct procx_desc plug_desc = {
	.name = "vbusplug",
	.kind = PROCX_KIND_CMD,
	.cmds = plug_cmds,
	.show = plug_show,
};

static int __init plug_init(void)
{
	int ret = vbus_subscribe("bus/echo", _echo);

	if (ret)
		return ret;
	ret = vbus_subscribe("bus/fanout", _fanout);
	if (ret)
		goto out_echo;
	ret = procx_register(&plug_desc, NULL);
	if (ret)
		goto out_fanout;
	VTX_LOG(6, "start\n");
	return 0;
out_fanout:
	vbus_unsubscribe("bus/fanout");
out_echo:
	vbus_unsubscribe("bus/echo");
	return ret;
}

static void __exit plug_exit(void)
{
	int i;

	procx_unregister("vbusplug");
	vbus_unsubscribe("bus/fanout");
	vbus_unsubscribe("bus/echo");
	for (i = 0; i < PLUG_SUBS; i++)
		if (plug_subs[i][0])
			vbus_unsubscribe(plug_subs[i]);
}

module_init(plug_init);
module_exit(plug_exit);
