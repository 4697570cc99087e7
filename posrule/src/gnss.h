#ifndef POSRULE_GNSS_H
#define POSRULE_GNSS_H

#include <cstddef>

#include "posrule.h"

// Sends one command to the GNSS daemon's control pipe; 0 or -1.
int send_gpsd_req(const char *command, size_t length) __attribute__((visibility("hidden")));
// 1 while a request runs.
int gnss_request_running(void) __attribute__((visibility("hidden")));

#endif
