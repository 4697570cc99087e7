/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A one-worker job queue: jobs are appended from any context (softirq
 * included) and run one at a time, oldest first, on the unbound workqueue
 * "SR_task_works".
 *
 * The queue is bounded: a job offered while the bound's number of jobs wait
 * is refused and counted as dropped (its data is left to the caller). The
 * bound is the module parameter queue_max (H_TASK_MAX unless given, at most
 * H_TASK_LIMIT).
 */
#ifndef H_TASK_H
#define H_TASK_H

#include <linux/list.h>
#include <linux/types.h>

#define H_TASK_MAX 2048
#define H_TASK_LIMIT 65536

typedef void (*H_Task_fn)(void *data);

struct H_Task_node {
	struct list_head link;	/* next and previous */
	H_Task_fn send;
	H_Task_fn free;
	void *data;
};

struct H_Task_stats {
	u32 count;	/* jobs waiting */
	u32 max;	/* the bound */
	u32 peak;	/* the most that ever waited */
	u64 queued;	/* jobs taken in */
	u64 done;	/* jobs run */
	u64 dropped;	/* jobs refused (queue full, no memory) or discarded */
};

int H_Task_init(void);
void H_Task_release(void);
/* 0 when queued; 1 when refused (the data stays the caller's). */
int H_Task_enq(H_Task_fn send, H_Task_fn free, void *data);
void H_Task_stats(struct H_Task_stats *out);

#endif
