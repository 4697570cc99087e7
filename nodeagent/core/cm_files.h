// Files the agent keeps under /tmp and /var/run, and files other programs
// leave there. /tmp is shared with every local user: a temporary file is
// created exclusively, a file is read only once it is known to be a
// regular file, and a file the agent reads back must still be its own.
#ifndef NODEAGENT_CM_FILES_H
#define NODEAGENT_CM_FILES_H

#include <string>
#include <sys/types.h>

// Replaces path whole: the data go to a new file (created with O_EXCL,
// mode 0600, written, synced, then given mode) in a folder of the agent's
// own made beside path, and the file then takes the name in one step,
// exchanged (renameat2 RENAME_EXCHANGE) with whatever is there: the old
// file, or what another user put there (a directory, a link, a FIFO, a
// file) lands in the agent's folder. A name that another user keeps
// emptying and filling is first taken by an empty folder of the agent's
// own, which nobody else can take away, and that is exchanged for the file.
// What was taken out is removed without following links; past a bound of
// work per write the rest goes to one folder of the agent's own per shared
// folder and later writes remove it. The old file, when the agent placed
// it and someone made a second name of it, is emptied as it leaves the
// name. False (and nothing changed) on any
// failure, such as a mount point at the name.
bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode);

// Removes path: whatever is there is moved into a folder of the agent's own
// in one step and removed there; the file is emptied when it is one the
// agent placed and another user made a second name of it, so that nothing
// old can be linked back. True when path is gone.
bool cm_removeOwnFile(const char *path);

// Reads a file the agent wrote itself: opened without following a link and
// without blocking, and read only when it is a regular file owned by the
// agent's user that no other user may write, with exactly one name (no
// link of someone else's), of at most max bytes. False
// when it is missing or fails a check (logged).
bool cm_readOwnFile(const char *path, size_t max, std::string *out);

// True when path is a regular file of the agent's user that no other user
// may write and that has no other name (a link is not followed).
bool cm_isOwnFile(const char *path);

// Clears the way for a file of the agent's own at path: whatever else lies
// there (a directory, a link, a FIFO, another user's file) is moved in one
// step into a folder of the agent's own and removed there as
// cm_writeFileAtomic removes what it swaps out, and logged; a file the
// agent placed there that another user made a second name of is emptied,
// as cm_removeOwnFile empties it. True when path
// is free or already holds the agent's own file; false (logged) when the
// thing there stays.
bool cm_makeRoomForOwnFile(const char *path);

// Reads a file another program wrote: opened without following a link and
// without blocking (a FIFO there cannot hold the reader), read only when it
// is a regular file of at most max bytes.
bool cm_readOutsideFile(const char *path, size_t max, std::string *out);

#endif
