// Carries the master's configuration (/tmp/cfg.json) into the node's
// settings and has the changed services restarted.
#ifndef NODEAGENT_CM_CFGAPPLY_H
#define NODEAGENT_CM_CFGAPPLY_H

#include <string>

#include "cm_cfgfile.h" // CM_CFG_FILE, the configuration being carried

constexpr size_t CM_ACTION_SCRIPT_MAX = 255;

// The services an apply could not run yet, kept for the next apply across a
// restart of the agent (as long as the live settings they belong to).
#define CM_OWED_FILE "/tmp/cfg_owed.json"

// action 0: write the settings and keep the services to restart in the
// file; non-zero: run the services and delete the file (bit 0: run the
// services the file already keeps without walking the sections again).
void cm_applyCfgAction(int action);
// The same; true when the configuration in the file was carried into the
// node (or held nothing new for it), false when there was none to read or
// the node could not keep it (the settings could not be committed, or the
// services to restart could not be written back). A version that could not
// be kept is given back, so that it is applied again when it comes again.
bool cm_applyCfgActionChecked(int action);
// Saves the configuration text as the file (see cm_checkCfgInfo) and
// applies it as cm_applyCfgActionChecked, in one turn with every other
// apply: what is applied is this text. *saved (when given) tells whether
// it was saved; true when the node holds it.
bool cm_saveAndApplyCfg(const char *text, int action, bool *saved);
// Saves the configuration text as the file, in turn with every apply (a
// configuration the master answered a check with, applied later).
bool cm_saveCfg(const char *text);
void reset_sched_v2_converted(const char *name);

// A plain service name: letters, digits, '_' and '-'.
bool cm_isPlainActionName(const std::string &name);
// The plain names of a ';'-separated list, in order, joined by ';', as many
// whole names as fit in max characters; other names are dropped (logged).
std::string cm_plainActionList(const std::string &list, size_t max = CM_ACTION_SCRIPT_MAX);
// Appends a service list to script (';' between), whole names only, within
// CM_ACTION_SCRIPT_MAX characters; false when something did not fit.
bool cm_appendActions(std::string &script, const std::string &names);

// The chanspec step keeps the last master channel between calls; tests
// start from a clean one.
void cm_resetChannelValForTest();
// For tests: forgets the services earlier applies left to restart (the
// file too).
void cm_forgetOwedServicesForTest();
// For tests: forgets what this process holds of them, as a new start of the
// agent does; the file is read again by the next apply.
void cm_restartApplyForTest();

#endif
