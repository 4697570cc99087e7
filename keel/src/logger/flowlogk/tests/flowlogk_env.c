// SPDX-License-Identifier: GPL-2.0
/* The recording job queue and sender of flowlogk's user-space builds. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include "flowlogk.h"
#include "helper/h_task.h"
#include "flowlogk_env.h"

u8 *flenv_record;
u32 flenv_record_len;
int flenv_sent;
int flenv_queue_full;

void flenv_reset(void)
{
	free(flenv_record);
	flenv_record = NULL;
	flenv_record_len = 0;
	flenv_sent = 0;
	flenv_queue_full = 0;
	memset(&g_stats, 0, sizeof(g_stats));
}

// Stands in for the job queue: runs send and then free_fn on the spot, as the worker would. While
// flenv_queue_full is set it returns 1 without calling either, so the data stays the caller's, as
// with a full queue.
int H_Task_enq(H_Task_fn send, H_Task_fn free_fn, void *data)
{
	if (flenv_queue_full)
		return 1;
	send(data);
	free_fn(data);
	return 0;
}

int MalNl_send(const void *record, u32 length)
{
	free(flenv_record);
	// A zero-length record still gets a one-byte buffer, so the null check aborts only when the
	// allocation really fails.
	flenv_record = malloc(length ? length : 1);
	if (!flenv_record)
		abort();
	memcpy(flenv_record, record, length);
	flenv_record_len = length;
	flenv_sent++;
	return 0;
}
