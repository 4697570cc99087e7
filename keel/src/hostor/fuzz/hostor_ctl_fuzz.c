// SPDX-License-Identifier: GPL-2.0
/*
 * Fuzz target of what user space writes to the module's control files: the
 * /proc/vtx/xdb transfer steps (begin with its header, data, commit, any
 * other step) and the /proc/vtx/hostor "scan" and "clean" lines, in any
 * order, with the reads of both files in between.
 *
 * Input: steps, each one byte op, a 2-byte length (little endian) and that
 * many bytes (fewer at the end of the input). op % 7: 0 begin, 1 data,
 * 2 commit, 3 a step of another type (op itself), 4 a scan line's
 * argument, 5 a clean line's argument, 6 the reads. A command argument
 * reaches its handler as the /proc layer hands it over: up to its first
 * NUL, terminated.
 */
#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include "xdb.h"
#include "hostor.h"

#define MAX_STEPS 64
/*
 * A begin announcing more than this is not sent: the store allocates the
 * announced size whole (up to its limit of 256 MiB), and the time would go
 * to zeroing memory instead of to the checks. The limit itself is covered
 * by the unit tests.
 */
#define BEGIN_SIZE_MAX (1u << 20)

static void reads(void)
{
	char status[XDB_SLOTS * 64];
	char result[128];
	int n;

	n = xdb_status_text(status, sizeof(status));
	if (n < 0 || n >= (int)sizeof(status) || strlen(status) != (size_t)n)
		__builtin_trap();
	n = hostor_cmd_result(result, sizeof(result));
	if (n < 0 || n >= (int)sizeof(result))
		__builtin_trap();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int ready;
	int steps = 0;

	if (!ready) {
		hostor_init();
		ready = 1;
	}
	kshim_log_clear();
	while (size >= 3 && steps++ < MAX_STEPS) {
		int op = data[0];
		size_t len = (size_t)(data[1] | data[2] << 8);
		char *buf;

		data += 3;
		size -= 3;
		if (len > size)
			len = size;
		/* the /proc layer hands over a copy, one byte longer */
		buf = kzalloc(len + 1, GFP_KERNEL);
		if (!buf)
			break;
		memcpy(buf, data, len);
		switch (op % 7) {
		case 0:
			if (len < 12 || get_unaligned_le32(buf + 8) <= BEGIN_SIZE_MAX)
				xdb_bulk_write(XDB_BULK_BEGIN, buf, (int)len);
			break;
		case 1:
			xdb_bulk_write(XDB_BULK_DATA, buf, (int)len);
			break;
		case 2:
			xdb_bulk_write(XDB_BULK_COMMIT, buf, (int)len);
			break;
		case 3:
			xdb_bulk_write(op, buf, (int)len);
			break;
		case 4:
			hostor_cmd_scan(buf, (int)strlen(buf));
			break;
		case 5:
			hostor_cmd_clean(buf, (int)strlen(buf));
			break;
		default:
			reads();
			break;
		}
		kfree(buf);
		data += len;
		size -= len;
	}
	reads();	/* also takes a waiting scan result */
	/* every input starts from an empty store and no transfer */
	xdb_bulk_reset();
	for (int slot = 0; slot < XDB_SLOTS; slot++)
		xdb_unload_mem(slot);
	return 0;
}
