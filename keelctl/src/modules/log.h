// Module log: reads, flushes and clears the connection log held by the log
// daemon keellogd, one JSON request and reply per action over its socket;
// and the two control lines that switch flowlogk's forwarding.
#ifndef KEELCTL_MODULES_LOG_H
#define KEELCTL_MODULES_LOG_H

#include <cjson/cJSON.h>

#include <string>

// The module's options, zeroed at each run.
struct log_request_record {
  int offset = 0;
  int count = 0;
  const char *type = nullptr;  // no option sets it; the request keeps "all"
  std::string socket;
  int given = 0;  // 1 offset, 2 count
};

enum { LOG_GIVEN_OFFSET = 1, LOG_GIVEN_COUNT = 2 };

// The request text of get or flush for the record (unformatted JSON), or
// an empty text when it cannot be built.
std::string log_list_request(const char *method, const log_request_record &rec);

int log_get(int argc, char **argv, cJSON **out);
int log_flush(int argc, char **argv, cJSON **out);
int log_clear(int argc, char **argv, cJSON **out);

// The cache size keellogd reports ("r"."size" when "return" is 0 or
// missing); 0 on any failure.
int log_get_max_size(const char *socket);
// Asks keellogd for a cache size: 0 when it agreed (or answered with
// something that is not JSON), 1 when it refused or did not answer, 3 when
// the request could not be built.
int log_set_max_size(const char *socket, int size);

// "enable" / "disable" to /proc/flowlogk/ctrl; both return 0.
int flowlogk_enable();
int flowlogk_disable();

// The record of the current run (for tests).
log_request_record &log_current_request();

int mod_log_main(int argc, char **argv, cJSON **out);

#endif
