/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kjournal.h - the test journal of a stand-in module: a ring of the last
 * KJOURNAL_SLOTS lines it recorded, shown oldest first.
 *
 *   KJOURNAL_DEFINE(name, width, one_line)   a ring of lines of width bytes
 *                                            (their NUL included); one_line:
 *                                            line breaks become blanks
 *   kjournal_vadd(j, fmt, ap)                records one line (cut to fit)
 *   kjournal_show(j, m)                      the lines, one per seq_file line
 *   kjournal_clear(j)                        forgets them
 *
 * Static inlines only: every module that uses it has its own copy and its
 * own ring, and needs no other module for it. The calls take a spinlock
 * with bottom halves disabled, so lines may be added from softirq context.
 */
#ifndef KJOURNAL_H
#define KJOURNAL_H

#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/seq_file.h>

#define KJOURNAL_SLOTS		256
#define KJOURNAL_WIDTH_MAX	128

struct kjournal {
	char *lines;		/* KJOURNAL_SLOTS lines of width bytes */
	unsigned int width;
	bool one_line;
	unsigned int head;	/* next slot to write */
	unsigned int count;
	spinlock_t lock;
};

#define KJOURNAL_DEFINE(name, line_width, fold_breaks)			\
	_Static_assert((line_width) <= KJOURNAL_WIDTH_MAX,		\
		       "journal line too wide");			\
	static char name##_lines[KJOURNAL_SLOTS][line_width];		\
	static struct kjournal name = {					\
		.lines = &name##_lines[0][0],				\
		.width = (line_width),					\
		.one_line = (fold_breaks),				\
		.lock = __SPIN_LOCK_UNLOCKED(name.lock),		\
	}

static inline __printf(2, 0) void kjournal_vadd(struct kjournal *j,
						const char *fmt, va_list ap)
{
	char line[KJOURNAL_WIDTH_MAX];
	char *nl;

	vscnprintf(line, j->width, fmt, ap);
	if (j->one_line)
		while ((nl = strchr(line, '\n')))
			*nl = ' ';
	spin_lock_bh(&j->lock);
	memcpy(j->lines + j->head * j->width, line, j->width);
	j->head = (j->head + 1) % KJOURNAL_SLOTS;
	if (j->count < KJOURNAL_SLOTS)
		j->count++;
	spin_unlock_bh(&j->lock);
}

static inline void kjournal_show(struct kjournal *j, struct seq_file *m)
{
	char line[KJOURNAL_WIDTH_MAX];
	unsigned int i, n, first;

	spin_lock_bh(&j->lock);
	n = j->count;
	first = (j->head + KJOURNAL_SLOTS - n) % KJOURNAL_SLOTS;
	spin_unlock_bh(&j->lock);
	for (i = 0; i < n; i++) {
		spin_lock_bh(&j->lock);
		memcpy(line, j->lines + ((first + i) % KJOURNAL_SLOTS) * j->width,
		       j->width);
		spin_unlock_bh(&j->lock);
		seq_printf(m, "%s\n", line);
	}
}

static inline void kjournal_clear(struct kjournal *j)
{
	spin_lock_bh(&j->lock);
	j->head = 0;
	j->count = 0;
	spin_unlock_bh(&j->lock);
}

#endif /* KJOURNAL_H */
