// Control lines and readings of the feature modules.
#include "modules/ctl.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils.h"

namespace {

// The longest control line, as proc_write_line takes it.
constexpr size_t kLineMax = 511;

// A function-local static, so the folder exists on first use and a keel_proc_dir_set call changes
// every path built afterwards.
std::string &proc_dir() {
  static std::string dir = "/proc/keel";
  return dir;
}

// A fixed set of blanks, so the result does not depend on the locale the way isspace can.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool ctl_plan::add(const char *file, const char *format, ...) {
  if (!ok_) return false;
  // The extra byte holds the terminator, so a line of exactly 511 characters still fits whole.
  char line[kLineMax + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so n above 511 reveals a cut line; a 600-character
  // result gives n = 600 and spoils the plan. Clearing the lines makes write() a no-op, and every
  // later add returns false at once.
  if (n < 0 || static_cast<size_t>(n) > kLineMax || !ctl_value_valid(line)) {
    ok_ = false;
    lines_.clear();
    return false;
  }
  // Exactly n bytes are stored, which is the whole formatted line because n has been checked to
  // fit.
  lines_.push_back({file, std::string(line, static_cast<size_t>(n))});
  return true;
}

void ctl_plan::write() const {
  if (!ok_) return;
  for (const ctl_line &l : lines_)
    proc_write_line(keel_proc_path(l.file.c_str()).c_str(), "%s", l.text.c_str());
}

const std::string &keel_proc_dir() { return proc_dir(); }

void keel_proc_dir_set(const std::string &dir) { proc_dir() = dir; }

std::string keel_proc_path(const char *name) { return proc_dir() + "/" + name; }

int ctl_value_valid(const char *text) {
  // A null text counts as invalid, just like a text with a CR or LF.
  return text && !strpbrk(text, "\r\n") ? 1 : 0;
}

bool ctl_parse_int(const char *text, int *out) {
  // strtol would skip leading blanks, so they are refused here; " 5" is false, while "+5" and "-5"
  // are accepted.
  if (!text || !*text || is_blank(*text)) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // The int range check matters where long is wider than int; there "3000000000" parses without
  // ERANGE but is still refused.
  if (errno == ERANGE || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string ctl_trim(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) b++;
  while (e > b && is_blank(text[e - 1])) e--;
  // For an all-blank text, b reaches e and the result is empty.
  return text.substr(b, e - b);
}

cJSON *ctl_parse_json(const std::string &text) {
  std::string t = ctl_trim(text);
  // An empty or all-blank text gives null without calling the parser.
  if (t.empty()) return nullptr;
  return cJSON_ParseWithLength(t.data(), t.size());
}

const cJSON *ctl_number(const cJSON *object, const char *name) {
  const cJSON *j = cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
  return cJSON_IsNumber(j) ? j : nullptr;
}

bool ctl_set_number(cJSON *object, const char *name, double value) {
  cJSON *n = cJSON_CreateNumber(value);
  if (!n) return false;
  // Replacing fails when the member is missing, so this never adds one. The new number is then
  // freed, and the object keeps its old member.
  if (!cJSON_ReplaceItemInObjectCaseSensitive(object, name, n)) {
    cJSON_Delete(n);
    return false;
  }
  return true;
}

std::optional<std::string> ctl_read(const char *name) {
  std::string text;
  // Any nonzero result from file_read_all is treated as unreadable.
  if (file_read_all(keel_proc_path(name).c_str(), &text) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> ctl_find_line(const char *name, const char *prefix) {
  std::optional<std::string> line;
  // The result of file_find_line is not checked; the line stays empty unless that call filled it.
  file_find_line(keel_proc_path(name).c_str(), prefix, &line);
  return line;
}
