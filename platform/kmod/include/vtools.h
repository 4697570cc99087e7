/* SPDX-License-Identifier: GPL-2.0 */
/*
 * vtools.h - services of the vtools kernel module (vtools.ko) to the
 * framework's modules: /proc/vtx control files, the per-module log and small
 * text helpers.
 *
 * /proc files (procx)
 *   A module describes each file with a struct procx_desc and registers it
 *   with procx_register(desc, NULL); the file appears as /proc/vtx/<name>
 *   (or under the given parent folder) with mode 0644.
 *   procx_unregister(name) removes it and returns once no handler of the
 *   file runs any more.
 *
 *   PROCX_KIND_CMD (0): a command file. Every write(2) is one command line
 *     (at most PROCX_CMD_MAX bytes; trailing blanks and newline dropped).
 *     Its first word selects the row of desc->cmds with that name; the rest
 *     of the line, with the blanks after the word skipped, is handed to the
 *     row's handler as a writable, NUL-terminated text and its length
 *     (an empty text when there is nothing after the word). The handler's
 *     result decides the write's: 0 takes the whole line, a negative errno
 *     is returned as is, a positive value (a refusal) becomes -EINVAL.
 *     An unknown word or an empty line gives -EINVAL.
 *     The module defines its own "log N" row (see vtx_log_cmd below).
 *   PROCX_KIND_BULK (1): a bulk-load file. After each open for writing,
 *     the first write is handed to desc->bulk as PROCX_BULK_BEGIN, every
 *     later write as PROCX_BULK_DATA, and the close as PROCX_BULK_COMMIT
 *     with no data (NULL, 0). A positive handler result is the byte count
 *     the write reports. One writer at a time: a second open for writing
 *     gets -EBUSY. A write larger than PROCX_BULK_MAX is handed on in
 *     pieces of at most PROCX_BULK_MAX bytes (the first piece as the begin
 *     when it starts the transfer); the write reports the bytes taken, or
 *     the error of the piece that failed.
 *   Handlers of one file never run concurrently (one mutex per file); they
 *   run in process context and may sleep.
 *   Reading either kind runs desc->show once into a seq_file (no show: the
 *   file reads empty). A negative show result is the read's result.
 *
 * Log
 *   Every module keeps one descriptor, conventionally
 *     static struct vtx_log_desc _vtx_log_ = VTX_LOG_DESC("PKTOR");
 *   and logs with VTX_LOG(level, fmt, ...). A message is printed when the
 *   descriptor is enabled and level <= desc->level (0 emergency .. 7 debug),
 *   as "[<name>] <function>(<line>): <text>" at the matching printk level.
 *
 * Text helpers (plain C; also built into user-space unit tests)
 *   v_trim(s)            trims blanks (space, tab, CR, LF, VT, FF) at both
 *                        ends in place; returns the first kept character
 *                        (s itself when NULL).
 *   v_atoi(s)            decimal number after optional blanks and sign;
 *                        0 when there is none; saturates at INT_MIN/INT_MAX.
 *   v_strtol(s, end, b)  as C strtol: blanks, sign, base 0 (prefix decides),
 *                        8, 10 or 16 (optional 0x); saturates at
 *                        LONG_MIN/LONG_MAX; *end (when given) behind the
 *                        last digit used, or s when there was none.
 *   v_split_cmd(line, &word, &arg)
 *                        splits a command file's line in place as described
 *                        above: trailing blanks and newline dropped, the
 *                        first word (blanks before it skipped) and the rest
 *                        with the blanks after the word skipped (empty when
 *                        there is none); 0, or -EINVAL for an empty line.
 */
#ifndef VTOOLS_H
#define VTOOLS_H

#include <linux/types.h>

/* ---- text helpers (no kernel services needed) ---- */
#ifdef __cplusplus
extern "C" {
#endif
char *v_trim(char *s);
int v_atoi(const char *s);
long v_strtol(const char *s, char **end, int base);
int v_split_cmd(char *line, char **word, char **arg);
#ifdef __cplusplus
}
#endif

#ifdef __KERNEL__
#include <linux/compiler.h>
#include <linux/seq_file.h>
#include <linux/proc_fs.h>

#define PROCX_KIND_CMD		0
#define PROCX_KIND_BULK		1

#define PROCX_BULK_BEGIN	2
#define PROCX_BULK_DATA		4
#define PROCX_BULK_COMMIT	8

#define PROCX_NAME_MAX		31
#define PROCX_CMD_MAX		4096
#define PROCX_BULK_MAX		(64 * 1024)

/* One row of a command table; a row with a NULL name ends the table. */
struct procx_cmd {
	const char *name;
	int (*handler)(char *arg, int arg_len);
};

struct procx_desc {
	const char *name;		/* file name, at most PROCX_NAME_MAX */
	int kind;			/* PROCX_KIND_CMD or PROCX_KIND_BULK */
	const struct procx_cmd *cmds;	/* command table (kind CMD) */
	/* kind BULK: type is PROCX_BULK_*; returns bytes taken or -errno */
	int (*bulk)(int type, const char *data, int len);
	int (*show)(struct seq_file *m);	/* read handler, optional */
};

int procx_register(const struct procx_desc *desc,
		   struct proc_dir_entry *parent);
int procx_unregister(const char *name);

/* The /proc/vtx folder made by vtools.ko at load. */
struct proc_dir_entry *procx_root(void);

/* ---- module log ---- */
struct vtx_log_desc {
	const char *name;
	int enabled;
	int level;
};
#define VTX_LOG_DESC(n) { .name = (n), .enabled = 1, .level = 6 }

__printf(5, 6)
void _VTX_log(const struct vtx_log_desc *desc, int level, const char *func,
	      int line, const char *fmt, ...);

#define VTX_LOG(level, fmt, ...) \
	_VTX_log(&_vtx_log_, (level), __func__, __LINE__, fmt, ##__VA_ARGS__)

/*
 * The usual "log N" command: arg trimmed, a decimal 0..7 sets desc->level
 * and logs "Log level set to %d\n" at level 6; anything else -EINVAL.
 * A module may use it as the handler behind its own one-line wrapper.
 */
int vtx_log_cmd(struct vtx_log_desc *desc, char *arg, int arg_len);

#endif /* __KERNEL__ */
#endif /* VTOOLS_H */
