// Module lm: the rate limiter of the keel core (limiter_ctrl), with rules
// keyed by a MAC or an IPv4 prefix.
#ifndef KEELCTL_MODULES_LM_H
#define KEELCTL_MODULES_LM_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>

#include "modules/ctl.h"

// The module's options, zeroed at each run.
struct lm_options {
  int en = 0;
  const char *mac = nullptr;
  const char *ip = nullptr;
  int up = 0;
  int dw = 0;
  int vlan = 0;         // no option sets it
  int given_count = 0;  // --mac and --ip
  int given = 0;
};

enum {
  LM_GIVEN_EN = 1,
  LM_GIVEN_MAC = 2,
  LM_GIVEN_IP = 4,
  LM_GIVEN_VLAN = 8,
  LM_GIVEN_UP = 16,
  LM_GIVEN_DW = 32,
};

// The control lines of lm set and lm del. 0, or 2 when refused.
int lm_set_plan(const lm_options &o, ctl_plan *plan);
int lm_del_plan(const lm_options &o, ctl_plan *plan);

// The lm get document from limiter_ctrl (absent when unreadable); null
// when it cannot be built.
cJSON *lm_reading(const std::optional<std::string> &text);

int lm_on(int argc, char **argv, cJSON **out);
int lm_off(int argc, char **argv, cJSON **out);
int lm_get(int argc, char **argv, cJSON **out);
int lm_set(int argc, char **argv, cJSON **out);
int lm_del(int argc, char **argv, cJSON **out);
int lm_clear(int argc, char **argv, cJSON **out);

// The options of the current run (for tests).
lm_options &lm_current_options();

int mod_lm_main(int argc, char **argv, cJSON **out);

#endif
