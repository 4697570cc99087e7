// SPDX-License-Identifier: GPL-2.0
/*
 * Files under /proc/flowlogk, each described by a MalProc_desc whose kind
 * picks the file operations:
 *
 *   0 text read and write   1 text read      2 formatted read
 *   3 formatted read/write  4 raw read       5 raw read and write
 *   6 write                 7 collecting write   8 pre-sized write
 *
 * Text and raw reads hand out, at offset 0, the buffer the read callback
 * returns (at most the count asked for); later offsets read nothing.
 * Formatted reads print the show callback's text through a single-record
 * sequence file. A write copies the bytes into a zeroed buffer one byte
 * longer, so the callback sees a terminated text. A collecting write
 * gathers every write between open and close and hands the whole to the
 * callback at the close; a pre-sized write does the same into a buffer of
 * the size callback's size and refuses to run past it.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include "kcompat.h"
#include "flowlogk.h"

/* The largest plain write and the largest collected data. */
#define MALPROC_WRITE_MAX	(64 * 1024)
#define MALPROC_COLLECT_MAX	(16 * 1024 * 1024)

struct malproc_slot {
	struct MalProc_desc *desc;
	struct proc_dir_entry *pde;
	/* the buffer of a collecting or pre-sized write in progress */
	char *buf;
	size_t len;
	size_t cap;
	bool busy;
};

static struct proc_dir_entry *malproc_root;
static struct malproc_slot malproc_slots[MALPROC_MAX_FILES];
static DEFINE_MUTEX(malproc_lock);

static struct MalProc_desc *desc_of(struct file *file)
{
	return kc_pde_data(file_inode(file));
}

/* ---- reads ---- */

static int malproc_plain_open(struct inode *inode, struct file *file)
{
	return 0;
}

static ssize_t malproc_buf_read(struct file *file, char __user *ubuf,
				size_t count, loff_t *ppos, bool text)
{
	struct MalProc_desc *d = desc_of(file);
	size_t len = 0;
	char *buf;

	if (*ppos != 0 || count == 0 || !d->read)
		return 0;
	buf = d->read(&len);
	if (!buf)
		return 0;
	if (text)
		len = strlen(buf);
	if (len > count)
		len = count;
	if (copy_to_user(ubuf, buf, len)) {
		kfree(buf);
		return -EFAULT;
	}
	kfree(buf);
	*ppos += len;
	return len;
}

static ssize_t malproc_text_read(struct file *file, char __user *ubuf,
				 size_t count, loff_t *ppos)
{
	return malproc_buf_read(file, ubuf, count, ppos, true);
}

static ssize_t malproc_raw_read(struct file *file, char __user *ubuf,
				size_t count, loff_t *ppos)
{
	return malproc_buf_read(file, ubuf, count, ppos, false);
}

static int malproc_seq_show(struct seq_file *m, void *v)
{
	struct MalProc_desc *d = m->private;
	char *text;

	if (!d->show)
		return 0;
	text = d->show();
	if (text) {
		seq_printf(m, "%s", text);
		kfree(text);
	}
	return 0;
}

static int malproc_seq_open(struct inode *inode, struct file *file)
{
	return single_open(file, malproc_seq_show, kc_pde_data(inode));
}

/* ---- writes ---- */

static ssize_t malproc_write(struct file *file, const char __user *ubuf,
			     size_t count, loff_t *ppos)
{
	struct MalProc_desc *d = desc_of(file);
	ssize_t ret;
	char *buf;

	if (count > MALPROC_WRITE_MAX)
		return -EINVAL;
	buf = kzalloc(count + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, count)) {
		kfree(buf);
		return -EFAULT;
	}
	ret = d->write ? d->write(buf, count) : 0;
	kfree(buf);
	return ret < 0 ? ret : (ssize_t)count;
}

static int malproc_collect_open(struct inode *inode, struct file *file)
{
	struct MalProc_desc *d = kc_pde_data(inode);
	struct malproc_slot *s = &malproc_slots[d->slot];
	ssize_t size = 0;
	int ret = 0;

	if (d->kind == MALPROC_SIZED_W) {
		size = d->size ? d->size() : 0;
		if (size <= 0 || size > MALPROC_COLLECT_MAX)
			return -ENOMEM;
	}
	mutex_lock(&malproc_lock);
	if (s->busy) {
		ret = -EBUSY;
		goto out;
	}
	s->len = 0;
	s->cap = size;
	s->buf = NULL;
	if (size) {
		s->buf = kvzalloc(size, GFP_KERNEL);
		if (!s->buf) {
			ret = -ENOMEM;
			goto out;
		}
	}
	s->busy = true;
out:
	mutex_unlock(&malproc_lock);
	return ret;
}

/* Appends to the collecting buffer, growing it. */
static ssize_t malproc_collect_write(struct file *file,
				     const char __user *ubuf, size_t count,
				     loff_t *ppos)
{
	struct malproc_slot *s = &malproc_slots[desc_of(file)->slot];
	ssize_t ret = count;

	mutex_lock(&malproc_lock);
	if (count > MALPROC_COLLECT_MAX - s->len) {
		ret = -EFBIG;
		goto out;
	}
	if (s->len + count > s->cap) {
		size_t cap = max(s->cap * 2, s->len + count);
		char *nb;

		cap = min_t(size_t, max_t(size_t, cap, 256), MALPROC_COLLECT_MAX);
		nb = kvmalloc(cap, GFP_KERNEL);
		if (!nb) {
			ret = -ENOMEM;
			goto out;
		}
		if (s->len)
			memcpy(nb, s->buf, s->len);
		kvfree(s->buf);
		s->buf = nb;
		s->cap = cap;
	}
	if (copy_from_user(s->buf + s->len, ubuf, count)) {
		ret = -EFAULT;
		goto out;
	}
	s->len += count;
	*ppos += count;
out:
	mutex_unlock(&malproc_lock);
	return ret;
}

/* Writes at the current offset into the pre-sized buffer. */
static ssize_t _proc_huge_write(struct file *file, const char __user *ubuf,
				size_t count, loff_t *ppos)
{
	struct MalProc_desc *d = desc_of(file);
	struct malproc_slot *s = &malproc_slots[d->slot];
	loff_t pos = *ppos;
	ssize_t ret = count;

	mutex_lock(&malproc_lock);
	if (pos < 0 || pos > s->cap || count > s->cap - pos) {
		pr_err("<%s> buffer overflow, data_len: %d, offset after write: %zd\n",
		       d->name, (int)s->cap, (ssize_t)(pos + count));
		ret = -EFAULT;
		goto out;
	}
	if (copy_from_user(s->buf + pos, ubuf, count)) {
		ret = -EFAULT;
		goto out;
	}
	*ppos = pos + count;
	if (*ppos > s->len)
		s->len = *ppos;
out:
	mutex_unlock(&malproc_lock);
	return ret;
}

static int malproc_collect_release(struct inode *inode, struct file *file)
{
	struct MalProc_desc *d = kc_pde_data(inode);
	struct malproc_slot *s = &malproc_slots[d->slot];
	char *buf;
	size_t len;

	mutex_lock(&malproc_lock);
	buf = s->buf;
	len = d->kind == MALPROC_SIZED_W ? s->cap : s->len;
	s->buf = NULL;
	s->len = s->cap = 0;
	mutex_unlock(&malproc_lock);
	if (d->write && len > 0)
		d->write(buf, len);
	kvfree(buf);
	mutex_lock(&malproc_lock);
	s->busy = false;
	mutex_unlock(&malproc_lock);
	return 0;
}

KC_PROC_OPS(malproc_text_rw_ops, malproc_plain_open, malproc_text_read,
	    malproc_write, default_llseek, NULL);
KC_PROC_OPS(malproc_text_r_ops, malproc_plain_open, malproc_text_read,
	    NULL, default_llseek, NULL);
KC_PROC_OPS(malproc_seq_r_ops, malproc_seq_open, seq_read, NULL,
	    seq_lseek, single_release);
KC_PROC_OPS(malproc_seq_rw_ops, malproc_seq_open, seq_read, malproc_write,
	    seq_lseek, single_release);
KC_PROC_OPS(malproc_raw_r_ops, malproc_plain_open, malproc_raw_read,
	    NULL, default_llseek, NULL);
KC_PROC_OPS(malproc_raw_rw_ops, malproc_plain_open, malproc_raw_read,
	    malproc_write, default_llseek, NULL);
KC_PROC_OPS(malproc_w_ops, malproc_plain_open, NULL, malproc_write,
	    default_llseek, NULL);
KC_PROC_OPS(malproc_collect_ops, malproc_collect_open, NULL,
	    malproc_collect_write, default_llseek, malproc_collect_release);
KC_PROC_OPS(malproc_sized_ops, malproc_collect_open, NULL, _proc_huge_write,
	    default_llseek, malproc_collect_release);

static const kc_proc_ops_t *const malproc_ops[MALPROC_KIND_N] = {
	[MALPROC_TEXT_RW] = &malproc_text_rw_ops,
	[MALPROC_TEXT_R] = &malproc_text_r_ops,
	[MALPROC_SEQ_R] = &malproc_seq_r_ops,
	[MALPROC_SEQ_RW] = &malproc_seq_rw_ops,
	[MALPROC_RAW_R] = &malproc_raw_r_ops,
	[MALPROC_RAW_RW] = &malproc_raw_rw_ops,
	[MALPROC_W] = &malproc_w_ops,
	[MALPROC_COLLECT_W] = &malproc_collect_ops,
	[MALPROC_SIZED_W] = &malproc_sized_ops,
};

int MalProc_register(struct MalProc_desc *desc)
{
	struct proc_dir_entry *pde;
	int i, ret = -ENOSPC;

	if (!desc || !desc->name || desc->kind < 0 ||
	    desc->kind >= MALPROC_KIND_N)
		return -EINVAL;
	mutex_lock(&malproc_lock);
	if (!malproc_root) {
		ret = -ENOENT;
		goto out;
	}
	for (i = 0; i < MALPROC_MAX_FILES; i++) {
		if (malproc_slots[i].desc)
			continue;
		desc->slot = i;
		pde = proc_create_data(desc->name, 0644, malproc_root,
				       malproc_ops[desc->kind], desc);
		if (!pde) {
			ret = -ENOMEM;
			goto out;
		}
		malproc_slots[i].desc = desc;
		malproc_slots[i].pde = pde;
		ret = 0;
		goto out;
	}
out:
	mutex_unlock(&malproc_lock);
	return ret;
}

void MalProc_unregister(struct MalProc_desc *desc)
{
	struct proc_dir_entry *pde = NULL;

	if (!desc || desc->slot < 0 || desc->slot >= MALPROC_MAX_FILES)
		return;
	mutex_lock(&malproc_lock);
	if (malproc_slots[desc->slot].desc == desc) {
		pde = malproc_slots[desc->slot].pde;
		malproc_slots[desc->slot].desc = NULL;
		malproc_slots[desc->slot].pde = NULL;
	}
	mutex_unlock(&malproc_lock);
	/* waits for the file's callers to leave */
	if (pde)
		proc_remove(pde);
}

int MalProc_init(void)
{
	malproc_root = proc_mkdir("flowlogk", NULL);
	return malproc_root ? 0 : -1;
}

void MalProc_release(void)
{
	int i;

	for (i = 0; i < MALPROC_MAX_FILES; i++)
		if (malproc_slots[i].desc)
			MalProc_unregister(malproc_slots[i].desc);
	proc_remove(malproc_root);
	malproc_root = NULL;
}
