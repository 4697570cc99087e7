/*
 * The framework's user-space utility library: everything in one include.
 *
 * Tests can make operations fail: every word of the file /tmp/.vtools.fail
 * (or of the file named by the environment variable VTOOLS_FAIL_FILE) that
 * names one of daemon_start, routine_init, routine_register, task_async,
 * v_exec_timeout, mqtt_init, mqtt_subscribe, mg_listen, vnlx_new,
 * vnlx_get_info or vlog_set_file makes that operation return its failure
 * value (errno EIO) until the word or the file is gone.
 */
#ifndef VTOOLS_VTOOLS_H
#define VTOOLS_VTOOLS_H

#include "vlog.h"
#include "vdaemon.h"
#include "vexec.h"
#include "vmqtt.h"
#include "vmg.h"
#include "vnlx.h"
#include "vbuf.h"
#include "vstr.h"
#include "vjson.h"

#endif
