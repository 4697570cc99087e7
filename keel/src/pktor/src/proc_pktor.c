// SPDX-License-Identifier: GPL-2.0
/*
 * pktor's /proc files, made through the vtools module:
 *
 *   /proc/vtx/xr     bulk load of a rule file: one open, a first write with
 *                    the 16-byte transfer header (magic, slot, data size,
 *                    checksum) and possibly data, further writes of data,
 *                    and the close, which loads the file into the store.
 *                    Reading gives the status line "slot,state,flag,size,
 *                    version".
 *   /proc/vtx/pktor  commands: on, off, clean, log N.
 *
 * The steps of a transfer are in transfer.c.
 */
#include <linux/kernel.h>
#include <linux/seq_file.h>
#include "pktor.h"

static int _bulk_write(int type, const char *data, int len)
{
	return pktor_txn_write(type, data, len);
}

static int _xr_show(struct seq_file *m)
{
	struct xrs_info info;

	if (xrs_get_info(0, &info) == 0 && info.state == 1)
		seq_printf(m, "%d,%d,%d,%d,%llu\n", 0, info.state, info.flag,
			   info.size, (unsigned long long)info.version);
	else
		seq_printf(m, "%d,0,0,0,0\n", 0);
	return 0;
}

static const struct procx_desc xr_desc = {
	.name = "xr",
	.kind = PROCX_KIND_BULK,
	.bulk = _bulk_write,
	.show = _xr_show,
};

int proc_xr_init(void)
{
	return procx_register(&xr_desc, NULL);
}

void proc_xr_release(void)
{
	procx_unregister(xr_desc.name);
	/* no handler runs any more: a transfer left open is dropped */
	pktor_txn_drop();
}

/* ---- command file --------------------------------------------------------- */

static int _cmd_on(char *arg, int len)
{
	pktor_start();
	return 0;
}

static int _cmd_off(char *arg, int len)
{
	pktor_stop();
	return 0;
}

/* "clean" or "clean N": the slot number is not needed, pktor has one. */
static int _cmd_clean(char *arg, int len)
{
	return xrs_unload_mem();
}

static int _cmd_log(char *arg, int len)
{
	return vtx_log_cmd(&_vtx_log_, arg, len);
}

static const struct procx_cmd pktor_cmds[] = {
	{ "on", _cmd_on },
	{ "off", _cmd_off },
	{ "clean", _cmd_clean },
	{ "log", _cmd_log },
	{ NULL, NULL },
};

static int _pktor_show(struct seq_file *m)
{
	return 0;
}

static const struct procx_desc pktor_desc = {
	.name = "pktor",
	.kind = PROCX_KIND_CMD,
	.cmds = pktor_cmds,
	.show = _pktor_show,
};

int proc_pktor_init(void)
{
	return procx_register(&pktor_desc, NULL);
}

void proc_pktor_release(void)
{
	procx_unregister(pktor_desc.name);
}
