// SPDX-License-Identifier: GPL-2.0
/*
 * /proc/vtx/vbus: commands "test" (multicast the test message) and "log N";
 * a read lists the subscribed topics in the order of subscription.
 */
#include <linux/kernel.h>
#include <linux/seq_file.h>
#include "vtools.h"
#include "vbus_node.h"

#define VBUS_TEST_TOPIC "test/topic"

static int _cmd_test(char *arg, int arg_len)
{
	static const char data[] = "test_data";
	struct vbus_msg msg = {
		.topic = VBUS_TEST_TOPIC,
		.data = data,
		.data_len = sizeof(data),	/* 10, the zero included */
	};

	VTX_LOG(6, "Multicast test message on topic: %s, data_len: %zu\n",
		msg.topic, msg.data_len);
	vbus_multicast(&msg);
	return 0;
}

static int _cmd_log(char *arg, int arg_len)
{
	return vtx_log_cmd(&_vtx_log_, arg, arg_len);
}

static const struct procx_cmd vbus_cmds[] = {
	{ "test", _cmd_test },
	{ "log", _cmd_log },
	{ NULL, NULL },
};

static int _vbus_show(struct seq_file *m)
{
	return vbus_show_topics(m);
}

static const struct procx_desc vbus_desc = {
	.name = "vbus",
	.kind = PROCX_KIND_CMD,
	.cmds = vbus_cmds,
	.show = _vbus_show,
};

int proc_vbus_init(void)
{
	return procx_register(&vbus_desc, NULL);
}

void proc_vbus_release(void)
{
	procx_unregister("vbus");
}
