// Module iam: the access-management switch, the redirect address and the
// rule import and export of the keel core (iam_enabled, iam_ctrl,
// pc_rule_import, pc_rule_export, pc_tzoffset).
#ifndef KEELCTL_MODULES_IAM_H
#define KEELCTL_MODULES_IAM_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>

#include "modules/ctl.h"

// The module's options, zeroed at each run.
struct iam_options {
  const char *input_json = nullptr;
  const char *redirect_ip = nullptr;
};

// The redirect lines of iam set: "disable-redirect" for an empty text, else
// "enable-redirect" and "set-redirect <text>". 0, or 2 when refused.
int iam_redirect_plan(const char *redirect_ip, ctl_plan *plan);

// Imports a rules file: resets the imported rules, hands the core the time
// zone offset and copies the file in. 0, or 1 when a step failed.
int iam_import(const char *path);

// The iam get document from iam_ctrl and pc_rule_export (each absent when
// unreadable): 0 with *out; 1 when the export is absent; 3 when it is not
// JSON or the document cannot be built.
int iam_reading(const std::optional<std::string> &ctrl, const std::optional<std::string> &rules,
                cJSON **out);

int iam_on(int argc, char **argv, cJSON **out);
int iam_off(int argc, char **argv, cJSON **out);
int iam_get(int argc, char **argv, cJSON **out);
int iam_set(int argc, char **argv, cJSON **out);
int iam_clear(int argc, char **argv, cJSON **out);

// The options of the current run (for tests).
iam_options &iam_current_options();

int mod_iam_main(int argc, char **argv, cJSON **out);

#endif
