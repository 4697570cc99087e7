/* The framework's user-space utility library: everything in one include. */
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
