// The folders the control commands may have files written in and read from.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "data_handler/data_handler.h"
#include "data_provider/hostor_dp.h"
#include "data_provider/neigh_dp.h"
#include "itf_list.h"
#include "utils/addr.h"
#include "utils/cmd.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"
#include "vstr.h"

namespace ctrl_detail {

bool path_has_dot_part(const std::string &p) {
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string part = p.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j;
  }
  return false;
}

// The real path of the deepest existing ancestor of p (p itself included),
// followed by the parts that do not exist yet.
std::string resolve_existing(const std::string &p) {
  std::string head = p;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string out(buf);
      if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
      return out;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return std::string();
    const std::string part = head.substr(slash + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool under(const std::string &path, const char *root) {
  if (root == nullptr || *root != '/') return false;
  char buf[PATH_MAX];
  if (realpath(root, buf) == nullptr) return false;
  std::string r(buf);
  if (r == "/") return false;  // never the whole file system
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/';
}

// The allowed folders (fs:run, fs:tmp, fs:share, the client-list file's
// folder).
std::vector<std::string> allowed_roots() {
  const dexa_config *c = config_get();
  std::vector<std::string> roots = {c->run_dir, c->tmp_dir, c->share_dir};
  const std::string cli(c->clilist_file);
  const size_t slash = cli.rfind('/');
  if (slash != std::string::npos && slash > 0) roots.push_back(cli.substr(0, slash));
  return roots;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The folder that holds the last part of path (an allowed path), opened by
// walking down from the allowed folder that holds it without following any
// symbolic link on the way: a folder swapped for a link after the path was
// checked makes the walk fail instead of leading out of the folders. Every
// folder of the walk must keep what dexa puts there (dir_is_own): a folder
// another user made, or may write to, is refused. With make_dirs, missing
// folders are made (0755). The folder's descriptor and the last part in
// *leaf, or -1.
int open_parent_in_roots(const std::string &path, bool make_dirs, std::string *leaf) {
  for (const std::string &root : allowed_roots()) {
    if (root.empty() || root[0] != '/') continue;
    char buf[PATH_MAX];
    if (realpath(root.c_str(), buf) == nullptr) continue;
    const std::string real(buf);
    if (real == "/") continue;
    std::string rel;
    std::string configured = root;
    while (configured.size() > 1 && configured.back() == '/') configured.pop_back();
    for (const std::string &prefix : {configured, real}) {
      if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
          path[prefix.size()] == '/') {
        rel = path.substr(prefix.size() + 1);
        break;
      }
    }
    if (rel.empty()) continue;
    Fd dir(open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    if (!dir_is_own(dir.get())) {
      REQ_LOG(vlog_warn, "Folder %s is not dexa's own (another user's, or writable by others)\n",
                real.c_str());
      return -1;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i < rel.size();) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      if (j > i) parts.push_back(rel.substr(i, j - i));
      i = j + 1;
    }
    if (parts.empty()) return -1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      const char *part = parts[i].c_str();
      int fd = openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && make_dirs) {
        if (mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) return -1;
        fd = openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) return -1;
      dir.reset(fd);
      if (!dir_is_own(dir.get())) {
        REQ_LOG(vlog_warn,
                "Folder %s of %s is not dexa's own (another user's, or writable by others)\n",
                part, path.c_str());
        return -1;
      }
    }
    *leaf = parts.back();
    return dir.release();
  }
  return -1;
}

// Writes data to the allowed path: a temporary file in the same folder,
// renamed over the last part. Only a file of dexa's user is replaced; a
// link, another user's file or anything else at the path is left alone and
// refused, and a path still free is only ever taken, never replaced. 0; -2
// when the folder cannot be reached (or made), -1 when the file cannot be
// written (nothing is left behind).
int write_in_roots(const char *path, const char *data, size_t len, bool make_dirs) {
  std::string leaf;
  Fd dir(open_parent_in_roots(path, make_dirs, &leaf));
  if (dir.get() < 0) return -2;
  struct stat st;
  const bool exists = fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    REQ_LOG(vlog_warn, "%s is not a file of dexa's user, not replaced\n", path);
    return -1;
  }
  return file_replace_at(dir.get(), leaf.c_str(), data, len, 0644, !exists) == 0 ? 0 : -1;
}

// The allowed path opened for reading, when it is a regular file of dexa's
// user or root reached without a symbolic link (a FIFO would hold the
// control server); null otherwise.
FILE *open_in_roots(const char *path) {
  std::string leaf;
  Fd dir(open_parent_in_roots(path, false, &leaf));
  if (dir.get() < 0) return nullptr;
  Fd fd(openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    REQ_LOG(vlog_warn, "%s is another user's file, not read\n", path);
    return nullptr;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  FILE *f = fdopen(fd.get(), "re");
  if (f != nullptr) fd.release();
  return f;
}

}  // namespace ctrl_detail

using namespace ctrl_detail;
int ctrl_path_allowed(const char *path) {
  if (path == nullptr || path[0] != '/') return -1;
  const std::string p(path);
  if (path_has_dot_part(p) || p.back() == '/') return -1;
  const std::string real = resolve_existing(p);
  if (real.empty()) return -1;
  for (const std::string &root : allowed_roots())
    if (under(real, root.c_str())) return 0;
  return -1;
}
