// Process and file helpers: reading a whole stream, running a program and
// reading its output, creating directory paths.
#ifndef DEXA_UTILS_CMD_H
#define DEXA_UTILS_CMD_H

#include <cstddef>
#include <cstdio>

#include <sys/stat.h>

// Size of the buffer a formatted path or command text is built in; a text
// that needs this many bytes or more is refused.
constexpr size_t CMD_TEXT_MAX = 4096;
// Longest path mkdir_p creates.
constexpr size_t MKDIR_PATH_MAX = 255;

// Reads fp to its end (chunks of 512 bytes). The text, NUL-terminated (free
// with free), and its length in *len (when len is not null); null on a read
// error or when memory runs out.
char *stream_read_all(FILE *fp, size_t *len);

// Runs argv[0] with the argument vector argv (never through a shell) with a
// time limit (timeout_s <= 0: none) and returns its standard output (free
// with free) and its length; null when the program cannot be started, was
// killed at the limit, or its output cannot be read. *status (when not null)
// gets the exit status as v_exec_timeout reports it.
char *cmd_run_read(char *const argv[], int timeout_s, size_t *len, int *status);

// Creates every directory of path with mode 0755 (existing ones are fine).
// 0, or -1 for a null path, a path longer than MKDIR_PATH_MAX, or a failure.
int mkdir_p(const char *path);
int mkdir_p_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Replaces the file at path with len bytes of data: a temporary file beside
// it is written whole, given mode, flushed to disk and renamed over path, so
// a reader sees the old file or the new one, never a part. 0, or -1 (the old
// file, if any, is left as it was and no temporary file stays behind).
int file_replace(const char *path, const char *data, size_t len, unsigned mode);
// As file_replace, for the file name in the folder open at dirfd; the
// temporary file beside it is made with O_EXCL, without following a link.
// With only_new, the file is put in place only when name is still free
// (nothing is replaced; -1 with errno EEXIST otherwise).
int file_replace_at(int dirfd, const char *name, const char *data, size_t len, unsigned mode,
                    bool only_new = false);

// Whether the folder open at fd keeps what dexa puts in it: it belongs to
// dexa's user or root, and no one else may write to it unless it is sticky
// (then no one else may rename or remove what dexa made there).
bool dir_is_own(int fd);
// Whether st is a regular file of dexa's user with a single link (not
// another user's file, a FIFO, a link or a name of a file elsewhere).
bool file_is_own(const struct stat &st);
// Opens name in the folder at dirfd with flags (O_WRONLY, O_APPEND, ...),
// creating it with mode when missing, without following a link, and keeps
// it only when it is a regular file of dexa's user with a single link. The
// descriptor (blocking, close-on-exec), or -1 (errno EPERM when refused).
int file_open_own_at(int dirfd, const char *name, int flags, unsigned mode);

#endif
