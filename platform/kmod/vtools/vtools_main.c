// SPDX-License-Identifier: GPL-2.0
/*
 * vtools.ko: /proc/vtx control files for the framework's modules, the
 * per-module log and the text helpers.
 *
 * Beside the service it keeps a journal of what the control files were
 * handed, for tests:
 *   /proc/vtx_test/journal  one line per write or commit, oldest first:
 *                             "<file> cmd <word> <arg_len> <result>"
 *                             "<file> cmd <word> unknown", "<file> cmd - empty"
 *                             "<file> begin|data <len> <result>"
 *                             "<file> commit <result>"
 *                             "<file> abort"
 *                           writing "clear" empties it
 *   /proc/vtx_test/fail     "register 1": every procx_register call fails
 *                           with -ENOMEM until "register 0"; reading shows
 *                           the setting (a switch rather than a count:
 *                           insmod may try a module's init twice)
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include "kcompat.h"
#include "kjournal.h"
#include "vtools.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("vtools: /proc control files, module log, text helpers");
MODULE_VERSION("1.0");

struct procx_file {
	struct list_head node;
	char name[PROCX_NAME_MAX + 1];
	struct procx_desc desc;
	struct proc_dir_entry *pde;
	struct proc_dir_entry *parent;
	struct mutex lock;	/* serialises the handlers of this file */
	bool writer;		/* bulk: a writer has it open */
	bool dying;		/* being unregistered: no more commits */
};

/* One open of a file. */
struct procx_open {
	struct procx_file *pf;
	bool writing;
	bool begun;
};

static LIST_HEAD(procx_files);
static DEFINE_MUTEX(procx_files_lock);
static struct proc_dir_entry *vtx_root;
static struct proc_dir_entry *test_root;
static int fail_register;

/* ---- journal ---------------------------------------------------------- */

/* lines of 96 bytes, kept as formatted */
KJOURNAL_DEFINE(journal, 96, false);

__printf(1, 2)
static void journal_add(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	kjournal_vadd(&journal, fmt, ap);
	va_end(ap);
}

static int journal_show(struct seq_file *m, void *v)
{
	kjournal_show(&journal, m);
	return 0;
}

static int journal_open(struct inode *inode, struct file *file)
{
	return single_open(file, journal_show, NULL);
}

static ssize_t journal_write(struct file *file, const char __user *buf,
			     size_t count, loff_t *ppos)
{
	char word[8] = "";

	if (count >= sizeof(word))
		return -EINVAL;
	if (copy_from_user(word, buf, count))
		return -EFAULT;
	word[count] = '\0';
	if (strcmp(v_trim(word), "clear"))
		return -EINVAL;
	kjournal_clear(&journal);
	return count;
}

KC_PROC_OPS(journal_ops, journal_open, seq_read, journal_write, seq_lseek,
	    single_release);

static int fail_show(struct seq_file *m, void *v)
{
	mutex_lock(&procx_files_lock);
	seq_printf(m, "register %d\n", fail_register);
	mutex_unlock(&procx_files_lock);
	return 0;
}

static int fail_open(struct inode *inode, struct file *file)
{
	return single_open(file, fail_show, NULL);
}

static ssize_t fail_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	char text[32], *p;
	int n;

	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	text[count] = '\0';
	p = v_trim(text);
	if (strncmp(p, "register ", 9))
		return -EINVAL;
	n = v_atoi(p + 9);
	if (n != 0 && n != 1)
		return -EINVAL;
	mutex_lock(&procx_files_lock);
	fail_register = n;
	mutex_unlock(&procx_files_lock);
	return count;
}

KC_PROC_OPS(fail_ops, fail_open, seq_read, fail_write, seq_lseek,
	    single_release);

/* ---- log ---------------------------------------------------------------- */

void _VTX_log(const struct vtx_log_desc *desc, int level, const char *func,
	      int line, const char *fmt, ...)
{
	struct va_format vaf;
	va_list ap;
	char lvl[3] = { KERN_SOH_ASCII, '6', '\0' };

	if (!desc || !desc->enabled || level > desc->level || !fmt)
		return;
	lvl[1] = '0' + clamp(level, 0, 7);
	va_start(ap, fmt);
	vaf.fmt = fmt;
	vaf.va = &ap;
	printk("%s[%s] %s(%d): %pV", lvl, desc->name ? desc->name : "?",
	       func ? func : "?", line, &vaf);
	va_end(ap);
}
EXPORT_SYMBOL(_VTX_log);

int vtx_log_cmd(struct vtx_log_desc *desc, char *arg, int arg_len)
{
	char *p, *end;
	long n;

	if (!desc || !arg || arg_len <= 0)
		return -EINVAL;
	p = v_trim(arg);
	if (!*p)
		return -EINVAL;
	n = v_strtol(p, &end, 10);
	if (end == p || *end || n < 0 || n > 7)
		return -EINVAL;
	desc->level = (int)n;
	_VTX_log(desc, 6, __func__, __LINE__, "Log level set to %d\n", (int)n);
	return 0;
}
EXPORT_SYMBOL(vtx_log_cmd);

EXPORT_SYMBOL(v_trim);
EXPORT_SYMBOL(v_atoi);
EXPORT_SYMBOL(v_strtol);

/* ---- procx files ---------------------------------------------------------- */

static int procx_show(struct seq_file *m, void *v)
{
	struct procx_open *po = m->private;
	struct procx_file *pf = po->pf;
	int ret = 0;

	mutex_lock(&pf->lock);
	if (pf->desc.show)
		ret = pf->desc.show(m);
	mutex_unlock(&pf->lock);
	return ret < 0 ? ret : 0;
}

static int procx_open(struct inode *inode, struct file *file)
{
	struct procx_file *pf = kc_pde_data(inode);
	struct procx_open *po;
	int ret;

	po = kzalloc(sizeof(*po), GFP_KERNEL);
	if (!po)
		return -ENOMEM;
	po->pf = pf;
	if ((file->f_mode & FMODE_WRITE) && pf->desc.kind == PROCX_KIND_BULK) {
		mutex_lock(&pf->lock);
		if (pf->writer || pf->dying) {
			mutex_unlock(&pf->lock);
			kfree(po);
			return -EBUSY;
		}
		pf->writer = true;
		po->writing = true;
		mutex_unlock(&pf->lock);
	}
	ret = single_open(file, procx_show, po);
	if (ret) {
		if (po->writing) {
			mutex_lock(&pf->lock);
			pf->writer = false;
			mutex_unlock(&pf->lock);
		}
		kfree(po);
	}
	return ret;
}

static int procx_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;
	struct procx_open *po = m->private;
	struct procx_file *pf = po->pf;
	int ret;

	if (po->writing) {
		mutex_lock(&pf->lock);
		if (po->begun && pf->desc.bulk) {
			if (pf->dying) {
				/* no commit while the owner unregisters */
				pf->desc.bulk(0, NULL, 0);
				journal_add("%s abort", pf->name);
			} else {
				ret = pf->desc.bulk(PROCX_BULK_COMMIT, NULL, 0);
				journal_add("%s commit %d", pf->name, ret);
			}
		}
		pf->writer = false;
		mutex_unlock(&pf->lock);
	}
	kfree(po);
	return single_release(inode, file);
}

static ssize_t procx_cmd_write(struct procx_file *pf, char *line,
			       size_t count)
{
	const struct procx_cmd *row;
	char *word, *arg;
	int ret;

	if (v_split_cmd(line, &word, &arg)) {
		journal_add("%s cmd - empty", pf->name);
		return -EINVAL;
	}
	for (row = pf->desc.cmds; row && row->name; row++) {
		if (strcmp(row->name, word) || !row->handler)
			continue;
		ret = row->handler(arg, (int)strlen(arg));
		journal_add("%s cmd %.24s %d %d", pf->name, word,
			    (int)strlen(arg), ret);
		if (ret < 0)
			return ret;
		return ret > 0 ? -EINVAL : (ssize_t)count;
	}
	journal_add("%s cmd %.24s unknown", pf->name, word);
	return -EINVAL;
}

static ssize_t procx_bulk_write(struct procx_file *pf, struct procx_open *po,
				const char *data, size_t count)
{
	int type = po->begun ? PROCX_BULK_DATA : PROCX_BULK_BEGIN;
	int ret;

	if (!pf->desc.bulk)
		return -EINVAL;
	ret = pf->desc.bulk(type, data, (int)count);
	po->begun = true;
	journal_add("%s %s %zu %d", pf->name,
		    type == PROCX_BULK_BEGIN ? "begin" : "data", count, ret);
	if (ret < 0)
		return ret;
	return ret > 0 ? ret : (ssize_t)count;
}

/*
 * One piece of a write, copied and handed to the file's handler under its
 * lock: a command line, or a bulk step. -ENODEV once the file is going.
 */
static ssize_t procx_hand_on(struct procx_file *pf, struct procx_open *po,
			     const char __user *buf, size_t n)
{
	char *data = memdup_user_nul(buf, n);
	ssize_t ret;

	if (IS_ERR(data))
		return PTR_ERR(data);
	mutex_lock(&pf->lock);
	if (pf->dying)
		ret = -ENODEV;
	else if (pf->desc.kind == PROCX_KIND_BULK)
		ret = procx_bulk_write(pf, po, data, n);
	else
		ret = procx_cmd_write(pf, data, n);
	mutex_unlock(&pf->lock);
	kfree(data);
	return ret;
}

/*
 * A bulk write of any size: handed on in pieces of at most PROCX_BULK_MAX
 * bytes (the first one as the begin when the transfer starts), so a writer
 * may use writes of whatever size it likes. Reports the bytes the handler
 * took, or the first error.
 */
static ssize_t procx_bulk_write_all(struct procx_file *pf,
				    struct procx_open *po,
				    const char __user *buf, size_t count)
{
	size_t done = 0;
	ssize_t ret = 0;

	while (done < count) {
		size_t n = min_t(size_t, count - done, PROCX_BULK_MAX);

		ret = procx_hand_on(pf, po, buf + done, n);
		if (ret < 0)
			return ret;
		/* a handler never reports more than it was handed */
		done += min_t(size_t, (size_t)ret, n);
		if ((size_t)ret < n)
			break;
	}
	return done;
}

static ssize_t procx_write(struct file *file, const char __user *buf,
			   size_t count, loff_t *ppos)
{
	struct seq_file *m = file->private_data;
	struct procx_open *po = m->private;
	struct procx_file *pf = po->pf;

	if (count == 0)
		return -EINVAL;
	if (pf->desc.kind == PROCX_KIND_BULK) {
		if (!po->writing)
			return -EBADF;
		return procx_bulk_write_all(pf, po, buf,
					    min_t(size_t, count, MAX_RW_COUNT));
	}
	if (count > PROCX_CMD_MAX)
		return -EINVAL;
	return procx_hand_on(pf, po, buf, count);
}

KC_PROC_OPS(procx_fops, procx_open, seq_read, procx_write, seq_lseek,
	    procx_release);

static struct procx_file *procx_find(const char *name)
{
	struct procx_file *pf;

	list_for_each_entry(pf, &procx_files, node)
		if (!strcmp(pf->name, name))
			return pf;
	return NULL;
}

struct proc_dir_entry *procx_root(void)
{
	return vtx_root;
}
EXPORT_SYMBOL(procx_root);

int procx_register(const struct procx_desc *desc,
		   struct proc_dir_entry *parent)
{
	struct procx_file *pf;
	size_t len;
	int ret = 0;

	if (!desc || !desc->name)
		return -EINVAL;
	len = strlen(desc->name);
	if (len == 0 || len > PROCX_NAME_MAX || strchr(desc->name, '/'))
		return -EINVAL;
	if (desc->kind != PROCX_KIND_CMD && desc->kind != PROCX_KIND_BULK)
		return -EINVAL;
	pf = kzalloc(sizeof(*pf), GFP_KERNEL);
	if (!pf)
		return -ENOMEM;
	kc_strscpy(pf->name, desc->name, sizeof(pf->name));
	pf->desc = *desc;
	pf->desc.name = pf->name;
	pf->parent = parent ? parent : vtx_root;
	mutex_init(&pf->lock);

	mutex_lock(&procx_files_lock);
	if (fail_register) {
		ret = -ENOMEM;
	} else if (procx_find(pf->name)) {
		ret = -EEXIST;
	} else {
		pf->pde = proc_create_data(pf->name, 0644, pf->parent,
					   &procx_fops, pf);
		if (!pf->pde)
			ret = -ENOMEM;
		else
			list_add_tail(&pf->node, &procx_files);
	}
	mutex_unlock(&procx_files_lock);
	if (ret)
		kfree(pf);
	return ret;
}
EXPORT_SYMBOL(procx_register);

int procx_unregister(const char *name)
{
	struct procx_file *pf;

	if (!name)
		return -EINVAL;
	mutex_lock(&procx_files_lock);
	pf = procx_find(name);
	if (pf)
		list_del(&pf->node);
	mutex_unlock(&procx_files_lock);
	if (!pf)
		return -ENOENT;
	mutex_lock(&pf->lock);
	pf->dying = true;
	mutex_unlock(&pf->lock);
	/* waits for running handlers and closes what is still open */
	proc_remove(pf->pde);
	kfree(pf);
	return 0;
}
EXPORT_SYMBOL(procx_unregister);

static int __init vtools_init(void)
{
	vtx_root = proc_mkdir("vtx", NULL);
	if (!vtx_root) {
		pr_err("ERROR:%s/%d: cannot create /proc/vtx\n", __func__,
		       __LINE__);
		return -ENOMEM;
	}
	test_root = proc_mkdir("vtx_test", NULL);
	if (!test_root ||
	    !proc_create("journal", 0644, test_root, &journal_ops) ||
	    !proc_create("fail", 0644, test_root, &fail_ops)) {
		proc_remove(test_root);
		proc_remove(vtx_root);
		return -ENOMEM;
	}
	return 0;
}

static void __exit vtools_exit(void)
{
	struct procx_file *pf, *tmp;

	/* a module left a file behind: remove it rather than leave it dangling */
	list_for_each_entry_safe(pf, tmp, &procx_files, node) {
		pr_warn("vtools: %s still registered at unload\n", pf->name);
		list_del(&pf->node);
		proc_remove(pf->pde);
		kfree(pf);
	}
	proc_remove(test_root);
	proc_remove(vtx_root);
}

module_init(vtools_init);
module_exit(vtools_exit);
