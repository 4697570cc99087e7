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
// own made beside path, and the file then takes the name in one step.
// Whatever another user left at the name is replaced too: a link, a FIFO or
// a file by the rename itself, a directory by exchanging it with the new
// file (renameat2 RENAME_EXCHANGE) into the agent's folder, where it is
// removed without following links (within a bound; what is left of it
// stays there, out of reach, logged). False (and nothing changed) on any
// failure, such as a mount point at the name.
bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode);

// Reads a file the agent wrote itself: opened without following a link and
// without blocking, and read only when it is a regular file owned by the
// agent's user that no other user may write, of at most max bytes. False
// when it is missing or fails a check (logged).
bool cm_readOwnFile(const char *path, size_t max, std::string *out);

// True when path is a regular file of the agent's user that no other user
// may write (a link is not followed).
bool cm_isOwnFile(const char *path);

// Clears the way for a file of the agent's own at path: whatever else lies
// there (a directory, a link, a FIFO, another user's file) is moved in one
// step into a folder of the agent's own and removed there as
// cm_writeFileAtomic removes what it swaps out, and logged. True when path
// is free or already holds the agent's own file; false (logged) when the
// thing there stays.
bool cm_makeRoomForOwnFile(const char *path);

// Reads a file another program wrote: opened without following a link and
// without blocking (a FIFO there cannot hold the reader), read only when it
// is a regular file of at most max bytes.
bool cm_readOutsideFile(const char *path, size_t max, std::string *out);

#endif
