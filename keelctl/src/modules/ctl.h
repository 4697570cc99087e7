// What the feature modules (qoe, iam, ss, gc, lm, nei, cs) share: the
// control lines an action writes to the keel core's files under /proc/keel,
// planned whole before the first one is written, and small readers of the
// core's JSON files and values.
#ifndef KEELCTL_MODULES_CTL_H
#define KEELCTL_MODULES_CTL_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>
#include <vector>

// One control line: the file under the core's folder and the text.
struct ctl_line {
  std::string file;
  std::string text;
};

// The lines of one action, in the order they are written. An action fills
// the plan first; any refused line refuses the whole action, so nothing
// half is ever written.
class ctl_plan {
 public:
  // Formats one line for the file. False (and the plan is spoilt) when the
  // line would exceed 511 characters or holds a line break: a value never
  // turns into two lines or a cut one.
  bool add(const char *file, const char *format, ...) __attribute__((format(printf, 3, 4)));
  bool ok() const { return ok_; }
  const std::vector<ctl_line> &lines() const { return lines_; }
  // Writes every line with proc_write_line; the results are not checked.
  void write() const;

 private:
  std::vector<ctl_line> lines_;
  bool ok_ = true;
};

// The folder of the core's files: /proc/keel (tests point it elsewhere).
const std::string &keel_proc_dir();
void keel_proc_dir_set(const std::string &dir);
// keel_proc_dir() + "/" + name.
std::string keel_proc_path(const char *name);

// 1 when the text holds no line break (CR or LF), else 0.
int ctl_value_valid(const char *text);
// A whole decimal int (optional sign, no blanks, nothing after it, within
// int range). False for anything else.
bool ctl_parse_int(const char *text, int *out);

// Text with blanks (space, tab, CR, LF, VT, FF) taken off both ends.
std::string ctl_trim(const std::string &text);
// The JSON of a text (trimmed first), or null.
cJSON *ctl_parse_json(const std::string &text);
// A member's number, or null when it is missing or not a number.
const cJSON *ctl_number(const cJSON *object, const char *name);
// Replaces the member of object with a new number (value); false when the
// number cannot be made.
bool ctl_set_number(cJSON *object, const char *name, double value);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ctl_read(const char *name);
// The first line of the file that begins with prefix, or nothing.
std::optional<std::string> ctl_find_line(const char *name, const char *prefix);

#endif
