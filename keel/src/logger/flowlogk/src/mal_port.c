// SPDX-License-Identifier: GPL-2.0
/*
 * The log reader's netlink port and /proc/flowlogk/malnl_userpid: the
 * reader writes its port id, 4 bytes in host order; a read gives the port
 * held (0: no reader).
 *
 * Plain C: also built in user space over the kernel shim (unit tests and
 * the fuzz target of the port write).
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "flowlogk.h"

static u32 malnl_port;		/* 0: no reader */

u32 MalNl_port(void)
{
	return READ_ONCE(malnl_port);
}

void MalNl_port_reset(void)
{
	WRITE_ONCE(malnl_port, 0);
}

void MalNl_port_forget(u32 port)
{
	/* only when nobody wrote a new one meanwhile */
	cmpxchg(&malnl_port, port, 0);
}

char *MalNl_port_read(size_t *len)
{
	u32 *p = kmalloc(sizeof(*p), GFP_KERNEL);

	if (!p)
		return NULL;
	*p = READ_ONCE(malnl_port);
	*len = sizeof(*p);
	return (char *)p;
}

/* A port is 4 bytes; a shorter write would leave part of it made up. */
ssize_t MalNl_port_write(char *buf, size_t len)
{
	u32 port;

	if (!buf || len < sizeof(port))
		return -EINVAL;
	memcpy(&port, buf, sizeof(port));
	WRITE_ONCE(malnl_port, port);
	return len;
}
