// SPDX-License-Identifier: GPL-2.0
/*
 * vbus.ko: topic-addressed messages between user space and kernel modules
 * over the generic-netlink family "vbus".
 *
 * A client publishes (command 1) with a topic, a type and data; the one
 * kernel subscriber of that topic gets it with the client's port and may
 * answer that port or broadcast to "vbus_group" (command 2). The module
 * answers "test/topic" itself with "test/reply".
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include "vtools.h"
#include "vbus_node.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vantrix VBUS");
MODULE_VERSION("1.0.0");
MODULE_SOFTDEP("pre: vtools");

struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("vbus");

#define VBUS_TEST_TOPIC "test/topic"

static void _reply_test(u32 portid, const struct vbus_msg *msg)
{
	static const char data[] = "reply_data";
	struct vbus_msg reply = {
		.seq = msg->seq,
		.topic = "test/reply",
		.data = data,
		.data_len = sizeof(data) - 1,	/* 10 */
	};

	VTX_LOG(6, "Received test message on topic: %s, data_len: %zu\n",
		msg->topic, msg->data_len);
	vbus_unicast(portid, &reply);
}

static bool reg_proc;

static int __init _module_init(void)
{
	int ret;

	if (vbus_init())
		VTX_LOG(3, "ERROR:%s/%d: the bus is not registered\n",
			__func__, __LINE__);
	ret = proc_vbus_init();
	reg_proc = !ret;
	if (ret)
		VTX_LOG(3, "ERROR:%s/%d: /proc/vtx/vbus not registered (%d)\n",
			__func__, __LINE__, ret);
	VTX_LOG(6, "start\n");
	vbus_subscribe(VBUS_TEST_TOPIC, _reply_test);
	return 0;
}

static void __exit _module_exit(void)
{
	vbus_unsubscribe(VBUS_TEST_TOPIC);
	if (reg_proc)
		proc_vbus_release();
	vbus_release();
	VTX_LOG(6, "stop\n");
}

module_init(_module_init);
module_exit(_module_exit);
