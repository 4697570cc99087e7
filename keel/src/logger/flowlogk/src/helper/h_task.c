// SPDX-License-Identifier: GPL-2.0
/*
 * The job queue and its worker.
 *
 * The work item is queued for every job: queue_work() is a no-op while the
 * item is pending, and once the worker has begun to run it may be queued
 * again. So a job appended while the worker is finishing (after it found
 * the queue empty, before it returned) re-queues the item and is never left
 * behind; a burst that arrives while the item is pending costs one wake-up.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/cpumask.h>
#include <linux/sched.h>
#include <linux/moduleparam.h>
#include "helper/h_task.h"

/* the bound of the queue (jobs waiting at most), fixed at load */
static unsigned int queue_max = H_TASK_MAX;
module_param(queue_max, uint, 0444);
MODULE_PARM_DESC(queue_max, "jobs that may wait at most (default 2048, up to 65536)");

static LIST_HEAD(task_queue);
static u32 task_count;
static u32 task_peak;
static u64 task_queued, task_done, task_dropped;
static DEFINE_SPINLOCK(task_lock);
static struct workqueue_struct *task_wq;
static struct work_struct task_work;

static void H_Task_work(struct work_struct *work)
{
	struct H_Task_node *job;

	for (;;) {
		spin_lock_bh(&task_lock);
		job = list_first_entry_or_null(&task_queue, struct H_Task_node,
					       link);
		if (!job) {
			spin_unlock_bh(&task_lock);
			return;
		}
		list_del(&job->link);
		task_count--;
		task_done++;
		spin_unlock_bh(&task_lock);

		if (job->data) {
			if (job->send)
				job->send(job->data);
			if (job->free)
				job->free(job->data);
		}
		kfree(job);
		cond_resched();
	}
}

int H_Task_enq(H_Task_fn send, H_Task_fn free, void *data)
{
	struct H_Task_node *job;
	struct workqueue_struct *wq;

	job = kmalloc(sizeof(*job), GFP_ATOMIC);
	spin_lock_bh(&task_lock);
	wq = READ_ONCE(task_wq);
	if (!job || !wq || task_count >= queue_max) {
		task_dropped++;
		spin_unlock_bh(&task_lock);
		kfree(job);
		return 1;
	}
	job->send = send;
	job->free = free;
	job->data = data;
	list_add_tail(&job->link, &task_queue);
	task_count++;
	task_queued++;
	if (task_count > task_peak)
		task_peak = task_count;
	/* under the lock: the release cannot destroy the queue meanwhile */
	queue_work(wq, &task_work);
	spin_unlock_bh(&task_lock);
	return 0;
}

void H_Task_stats(struct H_Task_stats *out)
{
	spin_lock_bh(&task_lock);
	out->count = task_count;
	out->max = queue_max;
	out->peak = task_peak;
	out->queued = task_queued;
	out->done = task_done;
	out->dropped = task_dropped;
	spin_unlock_bh(&task_lock);
}

int H_Task_init(void)
{
	struct workqueue_struct *wq;

	if (queue_max > H_TASK_LIMIT)
		queue_max = H_TASK_LIMIT;
	INIT_WORK(&task_work, H_Task_work);
	wq = alloc_workqueue("SR_task_works", WQ_UNBOUND | WQ_MEM_RECLAIM,
			     max(512, 4 * (int)num_possible_cpus()));
	if (!wq)
		return -ENOMEM;
	spin_lock_bh(&task_lock);
	task_count = 0;
	task_peak = 0;
	task_queued = task_done = task_dropped = 0;
	WRITE_ONCE(task_wq, wq);
	spin_unlock_bh(&task_lock);
	return 0;
}

void H_Task_release(void)
{
	struct workqueue_struct *wq;
	struct H_Task_node *job, *tmp;
	LIST_HEAD(left);

	spin_lock_bh(&task_lock);
	wq = task_wq;
	WRITE_ONCE(task_wq, NULL);	/* no job is taken in from here on */
	spin_unlock_bh(&task_lock);
	if (!wq)
		return;
	cancel_work_sync(&task_work);
	flush_workqueue(wq);
	destroy_workqueue(wq);

	/* jobs still queued are dropped, their data freed */
	spin_lock_bh(&task_lock);
	list_splice_init(&task_queue, &left);
	task_dropped += task_count;
	task_count = 0;
	spin_unlock_bh(&task_lock);
	list_for_each_entry_safe(job, tmp, &left, link) {
		list_del(&job->link);
		if (job->data && job->free)
			job->free(job->data);
		kfree(job);
	}
}
