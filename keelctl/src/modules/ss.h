// Module ss: the per-device switch of the keel core (ss, read back from ss2).
#ifndef KEELCTL_MODULES_SS_H
#define KEELCTL_MODULES_SS_H

#include <cjson/cJSON.h>

#include "modules/ctl.h"

// The module's options, zeroed at each run.
struct ss_options {
  int en = 0;
  const char *mode = nullptr;
  const char *mac = nullptr;
  const char *name = nullptr;
  int given_count = 0;  // --mode and --mac
  int given = 0;
};

enum { SS_GIVEN_EN = 1, SS_GIVEN_MODE = 2, SS_GIVEN_MAC = 4 };

// The control lines of ss set and ss del. 0, or 2 when refused (then the
// plan holds nothing).
int ss_set_plan(const ss_options &o, ctl_plan *plan);
int ss_del_plan(const ss_options &o, ctl_plan *plan);

int ss_on(int argc, char **argv, cJSON **out);
int ss_off(int argc, char **argv, cJSON **out);
int ss_get(int argc, char **argv, cJSON **out);
int ss_set(int argc, char **argv, cJSON **out);
int ss_del(int argc, char **argv, cJSON **out);
int ss_clear(int argc, char **argv, cJSON **out);

// The options of the current run (for tests).
ss_options &ss_current_options();

int mod_ss_main(int argc, char **argv, cJSON **out);

#endif
