// The node's copy of the master's configuration, /tmp/cfg.json.
#ifndef NODEAGENT_CM_CFGCHECK_H
#define NODEAGENT_CM_CFGCHECK_H

// Saves a configuration text as /tmp/cfg.json (the whole object, every
// member kept); a text that is not a JSON object leaves the older file.
void cm_checkCfgInfo(const char *text);

#endif
