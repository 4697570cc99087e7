// Module qoe: the QoE switch, profile, fine tuning and bandwidth of the
// keel core (qos_enabled, qos_mode, qoe_config, qoe_config2, qos_ctrl).
#ifndef KEELCTL_MODULES_QOE_H
#define KEELCTL_MODULES_QOE_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>

#include "modules/ctl.h"

// The module's options, zeroed at each run.
struct qoe_options {
  int ctrl = 0;
  int version = 0;  // listed, no effect
  const char *profile = nullptr;
  const char *fine_tune = nullptr;
  int bw = 0;
  int up = 0;
  int dw = 0;
  int given = 0;
};

enum { QOE_GIVEN_CTRL = 1, QOE_GIVEN_BW = 2, QOE_GIVEN_UP = 4, QOE_GIVEN_DW = 8 };

// The profile's index (0 "none" ... 7 "custom", exact names), or -1.
int qoe_profile_index(const char *name);

// The control lines of qoe set. 0, or 2 when an argument is refused (then
// the plan holds nothing).
int qoe_set_plan(const qoe_options &o, ctl_plan *plan);

// What qoe get reads: the "j:qoe:" line of qos_ctrl, the head of qos_mode,
// the "j:pfs:" line of qoe_config and the whole of qoe_config2; each absent
// when its file could not be read (or the line is not there).
struct qoe_files {
  std::optional<std::string> ctrl_line;
  std::optional<std::string> mode;
  std::optional<std::string> pfs_line;
  std::optional<std::string> config2;
};
// The qoe get document from the files; null when it cannot be built.
cJSON *qoe_reading(const qoe_files &files);

int qoe_on(int argc, char **argv, cJSON **out);
int qoe_off(int argc, char **argv, cJSON **out);
int qoe_get(int argc, char **argv, cJSON **out);
int qoe_set(int argc, char **argv, cJSON **out);

// The options of the current run (for tests).
qoe_options &qoe_current_options();

int mod_qoe_main(int argc, char **argv, cJSON **out);

#endif
