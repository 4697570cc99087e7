// SPDX-License-Identifier: GPL-2.0
/*
 * The environment record, the counters and /proc/flowlogk/ctrl: its first
 * word, exactly "enable" or "disable", switches forwarding; anything else
 * is taken and does nothing. A read gives {"enabled":N}.
 *
 * Plain C: also built in user space over the kernel shim (unit tests and
 * the fuzz target of the control write).
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "vtools.h"
#include "flowlogk.h"

struct env_record g_env;
struct flowlogk_stats g_stats;

int Env_init(void)
{
	WRITE_ONCE(g_env.flags, 0);
	return 0;
}

void Env_release(void)
{
	WRITE_ONCE(g_env.flags, 0);
}

static void Ctrl_enable(void)
{
	WRITE_ONCE(g_env.flags, READ_ONCE(g_env.flags) | ENV_F_ENABLED);
}

static void Ctrl_disable(void)
{
	WRITE_ONCE(g_env.flags, READ_ONCE(g_env.flags) & ~ENV_F_ENABLED);
}

ssize_t Ctrl_write(char *buf, size_t len)
{
	char word[32];

	if (!buf || (ssize_t)len <= 0)
		return len;
	if (sscanf(v_trim(buf), "%31s", word) != 1)
		return len;
	if (!strcmp(word, "enable"))
		Ctrl_enable();
	else if (!strcmp(word, "disable"))
		Ctrl_disable();
	return len;
}

char *Ctrl_show(void)
{
	return kasprintf(GFP_KERNEL, "{\"enabled\":%d}\n",
			 READ_ONCE(g_env.flags) & ENV_F_ENABLED ? 1 : 0);
}
