// Files the agent keeps under /tmp and /var/run, and files other programs
// leave there. /tmp is shared with every local user: a temporary file is
// created exclusively, a file is read only once it is known to be a
// regular file, and a file the agent reads back must be the very file it
// placed there.
//
// The agent trusts a file of its own by what it saw when it placed it: the
// file (device, inode, size and modification time) that it put at the name.
// A record of these is kept in a folder of the agent's own under /var/run
// (root's, not shared), so that it holds across a restart of the agent;
// how many names the file has does not matter (where the kernel lets users
// link other users' files, a user may add one), and any other file at the
// name is refused, whoever made it.
#ifndef NODEAGENT_CM_FILES_H
#define NODEAGENT_CM_FILES_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// The folder of the record of the files the agent placed.
#define CM_FILES_RECORD_DIR "/var/run/nodeagent.files"

// Replaces path whole: the data go to a new file (created with O_EXCL,
// mode 0600, written, synced, then given mode) in a folder of the agent's
// own made beside path, and the file then takes the name in one step:
// exchanged (renameat2 RENAME_EXCHANGE) with whatever is there (the old
// file, or what another user put there: a directory, a link, a FIFO, a
// file, which lands in the agent's folder), or moved onto the free name
// (RENAME_NOREPLACE). Against a name another user keeps emptying and
// filling each try draws one of the two steps at random, so that a write
// fails with a probability below 2^-64 whatever the user's timing.
// What was taken out of the name is removed within a bound of work per
// write: a tree of another user's that is larger goes back to its owner,
// beside the name ("<path>.left.XXXXXX"); the old file, when the agent
// placed it and someone made a second name of it, is emptied as it leaves
// the name. False (and nothing changed) on any failure, such as a mount
// point at the name or a full file system.
bool cm_writeFileAtomic(const char *path, const std::string &data, mode_t mode);

// The same for a file that holds what the agent still has to send (pending
// events or settings): when the file cannot be written (the file system is
// full), the data are kept in memory in its place, read back from there by
// cm_readOwnFile and written out by the next read or write that can. False
// only when the data are too large to keep.
bool cm_keepOwnFile(const char *path, const std::string &data, mode_t mode);

// Removes path: whatever is there is moved into a folder of the agent's own
// in one step and removed there; the file is emptied when it is one the
// agent placed and another user made a second name of it, so that nothing
// old can be linked back. Data kept in memory for path go too. True when
// path is gone.
bool cm_removeOwnFile(const char *path);

// Reads a file the agent wrote itself: opened without following a link and
// without blocking, and read only when it is the file the agent placed at
// path (whatever number of names it has now), owned by the agent's user,
// that no other user may write, of at most max bytes; or the data kept in
// memory for path (cm_keepOwnFile). False when it is missing or fails a
// check (logged).
bool cm_readOwnFile(const char *path, size_t max, std::string *out);

// True when path holds the file the agent placed there (a link is not
// followed), or data kept in memory in its place.
bool cm_isOwnFile(const char *path);

// Clears the way for a file of the agent's own at path: whatever else lies
// there (a directory, a link, a FIFO, another user's file, a file of the
// agent's user it did not place there) is moved in one step into a folder
// of the agent's own and removed there as cm_writeFileAtomic removes what
// it swaps out, and logged. True when path is free or already holds the
// agent's own file; false (logged) when the thing there stays.
bool cm_makeRoomForOwnFile(const char *path);

// Reads a file another program wrote: opened without following a link and
// without blocking (a FIFO there cannot hold the reader), read only when it
// is a regular file of at most max bytes written by root (owned by root or
// by the agent's user, and no other user may write it).
bool cm_readOutsideFile(const char *path, size_t max, std::string *out);

// Removes a file another program wrote at path, once the agent is done
// with it: whatever lies at the name (the file, or a directory, a link, a
// FIFO another user put there) is moved into a folder of the agent's own in
// one step and removed there, within the bound of work of one write, so
// that the name is free for the program that writes it next. Nothing that
// is not the agent's own is emptied. True when path is gone.
bool cm_removeOutsideFile(const char *path);

// For tests: forgets what this process holds in memory of the files it
// placed, of data kept in memory and of leftovers, as a new start of the
// agent finds it (the record under CM_FILES_RECORD_DIR is read again).
void cm_filesRestartForTest();
// For tests: the most entries of leftovers that one write or removal
// looked at since the last call.
size_t cm_filesMostWorkForTest();

#endif
