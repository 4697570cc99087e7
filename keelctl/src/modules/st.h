// Module st: traffic statistics from the keel core's files and per-host
// figures over the message bus; the game category switched on and off.
#ifndef KEELCTL_MODULES_ST_H
#define KEELCTL_MODULES_ST_H

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

// The module's options, zeroed at each run.
struct st_option_record {
  int en = 0;
  const char *cat = nullptr;
  const char *target = nullptr;  // no effect
  int en_given = 0;
};

// Where st get reads the core's figures; the core's own files by default.
struct st_paths {
  const char *qos_traffic = "/proc/keel/qos_traffic";
  const char *monitor = "/proc/keel/monitor";
  const char *monitor2 = "/proc/keel/monitor2";
};

// The statistics record st get fills before it builds its result.
struct st_stats {
  int sn;
  uint64_t total[2], pass[2], highest[2], high[2], medium[2], low[2], local[2], game[2],
      live[2], stream[2];
  uint64_t blocked;
  uint64_t prio[6];
  uint64_t cat[128];
};

// Step 1 of st get: fills *s from the three files. 0; 2 when the monitor
// file cannot be opened.
int st_read_stats(const st_paths &paths, st_stats *s);
// Step 2: the result document without "hosts", or null.
cJSON *st_stats_json(const st_stats &s);
// Step 3: the "hosts" array from the core over the bus (empty when the
// host list cannot be had), or null when it cannot be created.
cJSON *st_hosts_json();

int st_get(int argc, char **argv, cJSON **out);
int st_set(int argc, char **argv, cJSON **out);
int st_echo(int argc, char **argv, cJSON **out);

st_option_record &st_current_options();

int mod_st_main(int argc, char **argv, cJSON **out);

#endif
