// Small routines keelctl's modules share: control files under /proc, one
// request and reply over a local stream socket, processes and kernel modules,
// started programs and checks of command-line texts. None keeps state and
// none prints anything; results are returned as values or codes.
#ifndef KEELCTL_UTILS_H
#define KEELCTL_UTILS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A file descriptor closed with its owner.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; the result of close, 0 when there was none.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- files

// Reads once at most size bytes and ends the text with a NUL (at size - 1
// when the buffer was filled). The byte count, or -1.
int file_read_head(const char *path, char *buffer, size_t size);
// The whole file into *out. 0, or -1 when it cannot be opened or read.
int file_read_all(const char *path, std::string *out);
// The first line (with its newline) that begins with prefix into *out. 1 when
// the file cannot be opened, else 0 (*out unchanged when no line matched).
int file_find_line(const char *path, const char *prefix, std::optional<std::string> *out);
// Copies source into destination (created 0644, truncated). The bytes copied;
// -1 when the source cannot be opened or read or a write falls short; -2 when
// the destination cannot be opened.
int64_t copy_file(const char *destination, const char *source);
// Formats one control line and writes it with one write, no newline added,
// to an existing file. The bytes written; 0 for a null format; -1 when the
// line would exceed 511 characters (nothing is written), the file cannot be
// opened or the write fails or falls short.
int proc_write_line(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
// 1 when path is given and exists, else 0.
int path_exists(const char *path);
// 1 when path names a directory, else 0.
int is_dir(const char *path);

// ---- local sockets

// Results of unix_sock_request.
enum {
  USOCK_OK = 0,
  USOCK_NO_FILE = 1,
  USOCK_SOCKET = 2,
  USOCK_CONNECT = 3,
  USOCK_SEND = 4,
  USOCK_NO_MEMORY = 6,
};
// The longest reply kept; a server that sends more is refused (USOCK_NO_MEMORY).
constexpr size_t kUnixSockReplyMax = 16u << 20;

// One request and reply with a local stream-socket server: sends the data,
// waits up to 3 s for the answer and reads until 10 ms pass without data.
// 0 with *reply set, or 0 with *reply untouched when nothing arrived.
int unix_sock_request(const char *path, const void *data, size_t length,
                      std::optional<std::string> *reply);
// Reads until 10 ms pass without data, the peer closes or an error. 0, or
// USOCK_NO_MEMORY when the reply outgrows kUnixSockReplyMax.
int unix_sock_read_all(int fd, std::string *out);

// A small local server answering one connection at a time.
struct unix_sock_server {
  // Called with each request; a return of 0 sends *reply.
  std::function<int(const std::string &request, std::string *reply)> on_request;
  unique_fd fd;
  std::thread thread;
  std::atomic<bool> stop{false};
};
// 0; 1 no path; 2 socket; 3 bind; 4 listen; 5 thread.
int unix_sock_server_start(const char *path, unix_sock_server *server);
void unix_sock_server_stop(unix_sock_server *server);

// ---- processes, modules and programs

// The first process whose comm equals name, or -1.
int pid_of_process(const char *name);
// 1 when /proc/modules lists name; 0 when not; -1 when name is empty or the
// list cannot be read (callers treat -1 as loaded).
int module_loaded(const char *name);
// The same over another list file (the test's own).
int module_loaded_in(const char *modules_file, const char *name);

// Flags of run_program.
enum { RUN_QUIET = 1 };
// Starts program (searched in PATH) with args, no shell, and waits for it.
// Its standard output never reaches ours: it goes to our standard error, or
// with RUN_QUIET both outputs go to /dev/null. The exit status 0..255; 127
// when it cannot be started; 128 + the signal that ended it.
int run_program(const char *program, const std::vector<std::string> &args, int flags = 0);

// Starts program like run_program and keeps what it writes to its standard
// output (at most max bytes; the rest is read and dropped) in *out; its
// standard error goes to /dev/null. The exit status as run_program gives it.
int run_program_output(const char *program, const std::vector<std::string> &args, std::string *out,
                       size_t max = 4096);

// Why a folder may not go into PATH or LD_LIBRARY_PATH of the programs
// keelctl starts as root, or nullptr when it may: it must be a folder owned
// by root that neither group nor others can write. A symbolic link (such as
// /sbin on a merged /usr) counts only when root owns it, it lies in a folder
// of that kind and it leads to a folder of that kind.
const char *untrusted_folder_reason(const char *path);

// ---- checks of texts

// 1 for 12 hex digits, bare or with ':' or '-' after every pair; else 0.
int ctl_mac_str_valid(const char *text);
// 1 for "a.b.c.d/n" with n 0..32; else 0.
int cidr4_valid(const char *text);

// ---- further helpers

// "aa:bb:cc:dd:ee:ff" (17 characters, ':' or '-') into 6 bytes. 0 or -1.
int mac_str_to_bytes(const char *text, uint8_t mac[6]);
// 6 bytes as "%02x:%02x:%02x:%02x:%02x:%02x".
std::string mac_bytes_to_str(const uint8_t mac[6]);
// 1 when text is an IPv4 or IPv6 address, else 0.
int ip_str_valid(const char *text);
// 1 when the 4 (16) bytes are all zero, else 0.
int ip4_is_zero(const void *addr);
int ip6_is_zero(const void *addr);
// Creates a folder and its missing parents (parents 0700, the folder 0755).
// 0 (also when it exists), or -1.
int mkdir_parents(const char *path);
// The folder that holds program: its own folder when the text names a
// regular file, else the first PATH entry holding a regular file of that
// name. 0 or -1.
int program_dir(const char *program, std::string *out);
// Writes the bytes to path (a temporary file beside it, then renamed), in
// 128-byte writes. 0 or -1.
int file_write_bytes(const char *path, const void *data, size_t length);
// Appends one formatted line to path (created 0644). Bytes written, or -1.
int file_append_line(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The size of the file, or -1.
int64_t file_size(const char *path);

#endif
