// Module gc: game acceleration per device (gc, read back from gc2).
#ifndef KEELCTL_MODULES_GC_H
#define KEELCTL_MODULES_GC_H

#include <cjson/cJSON.h>

#include "modules/ctl.h"

// The module's options, zeroed at each run.
struct gc_options {
  int en = 0;
  int en_given = 0;
  const char *mac = nullptr;
  const char *name = nullptr;  // listed, no effect
  const char *absolute = nullptr;
  int relative = 0;
  int given_count = 0;  // --absolute and --relative
  int given = 0;
};

enum { GC_GIVEN_MAC = 1, GC_GIVEN_ABSOLUTE = 2, GC_GIVEN_RELATIVE = 4 };

// The level's index (0 "pass" ... 5 "l2l", any case), or -1.
int gc_level_index(const char *name);

// The control lines of gc set and gc del. 0, or 2 when refused.
int gc_set_plan(const gc_options &o, ctl_plan *plan);
int gc_del_plan(const gc_options &o, ctl_plan *plan);

int gc_on(int argc, char **argv, cJSON **out);
int gc_off(int argc, char **argv, cJSON **out);
int gc_get(int argc, char **argv, cJSON **out);
int gc_set(int argc, char **argv, cJSON **out);
int gc_del(int argc, char **argv, cJSON **out);
int gc_clear(int argc, char **argv, cJSON **out);

// The options of the current run (for tests).
gc_options &gc_current_options();

int mod_gc_main(int argc, char **argv, cJSON **out);

#endif
