// Scratch folders under /tmp and whole-file reads and writes for the tests.
#ifndef KEELCTL_TESTS_TEMPFILES_H
#define KEELCTL_TESTS_TEMPFILES_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it when
// the object goes. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const char *prefix = "keelctl-test") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A fresh file /tmp/<prefix>-XXXXXX holding text, removed when the object
// goes. path() is empty when it could not be made.
class TempFile {
 public:
  explicit TempFile(const std::string &text, const char *prefix = "keelctl-file") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) return;
    path_ = tmpl;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) written_ = false;
    close(fd);
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  const std::string &path() const { return path_; }
  // The file was made and holds all of the text.
  bool ok() const { return !path_.empty() && written_; }

 private:
  std::string path_;
  bool written_ = true;
};

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#endif
