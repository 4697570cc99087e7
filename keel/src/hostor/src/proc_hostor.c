// SPDX-License-Identifier: GPL-2.0
/*
 * The module's /proc files: /proc/vtx/hostor (commands on, off, scan,
 * clean, log; a read gives the result of a manual lookup) and /proc/vtx/xdb
 * (database transfers in, status lines out).
 */
#include <linux/module.h>
#include <linux/seq_file.h>
#include "kcompat.h"
#include "vtools.h"
#include "hostor.h"
#include "proc_hostor.h"

// The on and off commands only flip the module's enabled flag.
static int _cmd_on(char *arg, int arg_len)
{
	hostor_start();
	return 0;
}

static int _cmd_off(char *arg, int arg_len)
{
	hostor_stop();
	return 0;
}

// The scan and clean commands pass their argument text unchanged to the core.
static int _cmd_scan(char *arg, int arg_len)
{
	return hostor_cmd_scan(arg, arg_len);
}

static int _cmd_clean(char *arg, int arg_len)
{
	return hostor_cmd_clean(arg, arg_len);
}

static int _cmd_log(char *arg, int arg_len)
{
	return vtx_log_cmd(&_vtx_log_, arg, arg_len);
}

// Command names and their handlers; the NULL entry ends the table.
static const struct procx_cmd hostor_cmds[] = {
	{ "on", _cmd_on },
	{ "off", _cmd_off },
	{ "scan", _cmd_scan },
	{ "clean", _cmd_clean },
	{ "log", _cmd_log },
	{ NULL, NULL },
};

// Reading the file goes through hostor_cmd_result, so a waiting scan result is shown once, after
// which the state reads idle.
static int _hostor_show(struct seq_file *m)
{
	char buf[128];

	hostor_cmd_result(buf, sizeof(buf));
	seq_puts(m, buf);
	return 0;
}

static const struct procx_desc hostor_desc = {
	.name = "hostor",
	.kind = PROCX_KIND_CMD,
	.cmds = hostor_cmds,
	.show = _hostor_show,
};

int proc_hostor_init(void)
{
	return procx_register(&hostor_desc, NULL);
}

void proc_hostor_release(void)
{
	procx_unregister("hostor");
}

static int _bulk_write(int type, const char *data, int len)
{
	return xdb_bulk_write(type, data, len);
}

static int _xdb_show(struct seq_file *m)
{
	// 64 bytes of status text per slot.
	char buf[XDB_SLOTS * 64];

	xdb_status_text(buf, sizeof(buf));
	seq_puts(m, buf);
	return 0;
}

static const struct procx_desc xdb_desc = {
	.name = "xdb",
	.kind = PROCX_KIND_BULK,
	.bulk = _bulk_write,
	.show = _xdb_show,
};

int proc_xdb_init(void)
{
	return procx_register(&xdb_desc, NULL);
}

// Unregisters the file before the transfer state is reset.
void proc_xdb_release(void)
{
	procx_unregister("xdb");
	xdb_bulk_reset();
}
