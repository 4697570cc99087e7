// /tmp/cfg.json: the master's last configuration, kept until it is applied.
#ifndef NODEAGENT_CM_CFGFILE_H
#define NODEAGENT_CM_CFGFILE_H

#include <cstdint>

#include <json-c/json.h>

#define CM_CFG_FILE "/tmp/cfg.json"

// The parsed file (the caller releases it); nullptr when it is missing or
// is not a JSON object. version, when given, tells which write of the file
// was read (for cm_removeCfgFileRead).
json_object *cm_readCfgFile(uint64_t *version = nullptr);
// Replaces the file whole (a new file exchanged with it in one step), so a
// reader on another thread sees the old or the new configuration, never half.
// Whatever another user put at the name is replaced (cm_writeFileAtomic);
// false when the file could not be written. version, when given, tells
// which write this was (for cm_removeCfgFileRead).
bool cm_writeCfgFile(json_object *root, uint64_t *version = nullptr);
// True when the agent's own file is there (a configuration waits to be
// applied); anything else at the name is not.
bool cm_haveCfgFile();
// Removes the file (cm_removeOwnFile: a second name another user made of it
// shows nothing old).
void cm_removeCfgFile();
// Removes the file as cm_removeCfgFile does when no configuration was
// written since the read that gave version; a newer one stays for its own
// apply. True when it was removed.
bool cm_removeCfgFileRead(uint64_t version);

#endif
