// Module sig: loads keel.xdb, app.xdb and mal.xdb into hostor's three slots
// and keel.xr into pktor, and reports what is loaded.
#include "modules/sig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <chrono>

#include <vjson.h>

#include "keelctl.h"
#include "utils.h"

namespace {

// The three XDB types share this bulk-load file and the hostor command file and differ only by
// slot; the XR type uses /proc/vtx/xr and pktor instead.
constexpr const char *kXdbBulk = "/proc/vtx/xdb";
constexpr const char *kXdbCmd = "/proc/vtx/hostor";
constexpr const char *kXrBulk = "/proc/vtx/xr";
constexpr const char *kXrCmd = "/proc/vtx/pktor";
// sig_load reads the status this many times while a slot empties, pausing only between reads: with
// the default wait_ms of 100 that is nine pauses, about 0.9 s at most.
constexpr int kEmptyTries = 10;
// Data goes in pieces of this size: the first write is the 16-byte header plus up to 1024 bytes,
// so 1040 bytes at most.
constexpr size_t kPiece = 1024;
// Longer status lines are cut to this many characters before they are parsed.
constexpr size_t kStatusLineMax = 255;

// The reflected CRC-32 table for polynomial 0xEDB88320 is built once, on the first call, through a
// function-local static.
const std::array<uint32_t, 256> &crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Folds bytes into a running register with no inversion, so a file can be summed piece by piece;
// callers start at 0xFFFFFFFF and invert the result themselves.
uint32_t crc_update(uint32_t reg, const void *data, size_t length) {
  const auto &t = crc_table();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < length; i++) reg = t[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

// Keeps reading until len bytes arrive or the file ends, retrying on EINTR; a count below len
// means end of file, -1 a read error.
ssize_t read_full(int fd, void *buf, size_t len) {
  size_t got = 0;
  char *p = static_cast<char *>(buf);
  while (got < len) {
    ssize_t n = read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// One write, retried only on EINTR; a short write returns false and is not continued, so each
// piece must reach the file in a single call.
bool write_once(int fd, const void *buf, size_t len) {
  ssize_t n;
  do {
    n = write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == len;
}

// A file opened for a transfer: its size and CRC-32, taken in one pass
// before anything is written anywhere.
struct sig_source {
  unique_fd fd;
  // The byte count actually read while summing, not st_size, so it matches the data the CRC
  // covers.
  uint32_t size = 0;
  // Stays 0 for an empty file, which matches sig_crc32 for length 0.
  uint32_t crc = 0;
};

// Opens and sums the file. False when it is not a readable regular file or
// does not fit the header's 32-bit size.
bool sig_source_open(const char *path, sig_source *src) {
  if (!path) return false;
  src->fd = unique_fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!src->fd) return false;
  struct stat st;
  // Directories, pipes and devices are refused here, before any read.
  if (fstat(src->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // An early check on the reported size; the loop below checks again against the bytes really
  // read, since the file may grow meanwhile.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return false;
  uint32_t reg = 0xFFFFFFFFu;
  uint64_t total = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = read_full(src->fd.get(), buf, sizeof(buf));
    if (n < 0) return false;
    if (n == 0) break;
    reg = crc_update(reg, buf, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    if (total > UINT32_MAX) return false;
  }
  src->size = static_cast<uint32_t>(total);
  src->crc = total ? reg ^ 0xFFFFFFFFu : 0;
  return true;
}

// Writes the header and the data through one open of the bulk-load file;
// the first write carries the whole header, the close commits.
int64_t sig_send(const sig_target &t, sig_source *src) {
  // Summing left the offset at end of file, so the data must be reread from the start.
  if (lseek(src->fd.get(), 0, SEEK_SET) != 0) return -1;
  unique_fd out(open(t.bulk_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!out) return -1;
  bulk_txn_header h;
  h.magic = t.magic;
  h.slot = static_cast<uint32_t>(t.slot);
  h.data_size = src->size;
  h.crc32 = src->crc;
  // Holds the header plus one piece; later pieces reuse it from offset 0.
  char buf[sizeof(h) + kPiece];
  memcpy(buf, &h, sizeof(h));
  // For a 3000-byte file the writes are 16+1024, then 1024, then 952; an empty file sends only the
  // 16-byte header and skips the loop.
  size_t want = src->size < kPiece ? src->size : kPiece;
  ssize_t n = read_full(src->fd.get(), buf + sizeof(h), want);
  // A short read here means the file shrank after it was summed.
  if (n < 0 || static_cast<size_t>(n) != want) return -1;
  if (!write_once(out.get(), buf, sizeof(h) + want)) return -1;
  uint64_t sent = want;
  while (sent < src->size) {
    uint64_t left = src->size - sent;
    want = left < kPiece ? static_cast<size_t>(left) : kPiece;
    n = read_full(src->fd.get(), buf, want);
    // A file that shrank since it was summed leaves the transfer short; the
    // module drops it at the close.
    if (n < 0 || static_cast<size_t>(n) != want) return -1;
    if (!write_once(out.get(), buf, want)) return -1;
    sent += want;
  }
  // A failing close fails the whole transfer.
  if (out.reset() != 0) return -1;
  // The summed size is returned; sig_load compares it with the size in the status line.
  return static_cast<int64_t>(src->size);
}

// Skips leading whitespace, takes an optional sign and at least one digit, and leaves *pp at the
// first non-digit; *pp and *out change only on success.
bool parse_int_field(const char **pp, int *out) {
  const char *p = *pp;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    // Allowing INT32_MAX+1 lets "-2147483648" through, while "2147483648" is refused by the range
    // check after the sign is applied.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = static_cast<int>(v);
  *pp = p;
  return true;
}

// Unsigned: '+' is allowed but '-' is not.
bool parse_u64_field(const char **pp, uint64_t *out) {
  const char *p = *pp;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  if (*p == '+') p++;
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    // v <= (UINT64_MAX-d)/10 exactly when v*10+d fits, so the test comes before the multiply.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  *pp = p;
  return true;
}

// One line "slot,state,flag,size,version"; false when it does not read.
bool parse_status_line(const char *line, int *slot, sig_status *st) {
  const char *p = line;
  int fields[4];
  for (int i = 0; i < 4; i++) {
    if (!parse_int_field(&p, &fields[i]) || *p != ',') return false;
    p++;
  }
  uint64_t version;
  if (!parse_u64_field(&p, &version)) return false;
  *slot = fields[0];
  st->state = fields[1];
  st->flag = fields[2];
  st->size = fields[3];
  st->version = version;
  return true;
}

// A read_status hook, when set, replaces the file read; an unreadable status file counts as not
// found.
int target_status(const sig_target &t, sig_status *st) {
  if (t.read_status) return t.read_status(t.slot, st);
  std::string text;
  if (file_read_all(t.status_path.c_str(), &text) != 0) return 0;
  return sig_parse_status(text.data(), text.size(), t.slot, st);
}

int type_slot(int type) {
  sig_target t;
  return sig_target_of(type, &t) ? t.slot : -1;
}

// The option record of the module, zeroed at each run.
struct sig_options {
  // Set by -v; it makes sig_get add the "v" versions.
  int version;
  int type;
  const char *file;
};
sig_options g_sig;

}  // namespace

bool sig_target_of(int type, sig_target *out) {
  switch (type) {
    // keel.xdb goes to slot 0, mal.xdb to slot 1 and app.xdb to slot 2 of hostor; keel.xr goes to
    // slot 0 of pktor.
    case SIG_TYPE_KEEL_XDB: out->bulk_path = kXdbBulk; out->cmd_path = kXdbCmd; out->slot = 0; out->magic = XDB_TXN_MAGIC; break;
    case SIG_TYPE_KEEL_XR: out->bulk_path = kXrBulk; out->cmd_path = kXrCmd; out->slot = 0; out->magic = XR_TXN_MAGIC; break;
    case SIG_TYPE_APP_XDB: out->bulk_path = kXdbBulk; out->cmd_path = kXdbCmd; out->slot = 2; out->magic = XDB_TXN_MAGIC; break;
    case SIG_TYPE_MAL_XDB: out->bulk_path = kXdbBulk; out->cmd_path = kXdbCmd; out->slot = 1; out->magic = XDB_TXN_MAGIC; break;
    default: return false;
  }
  // Status lines are read from the bulk-load file itself.
  out->status_path = out->bulk_path;
  return true;
}

uint32_t sig_crc32(const void *data, size_t length) {
  if (!data || length == 0) return 0;
  return crc_update(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

// Walks lines split at '\n' and returns the first line whose slot matches; any line that fails to
// parse, a blank one included, ends the scan with 0 even if a later line holds the slot.
int sig_parse_status(const char *text, size_t length, int slot, sig_status *out) {
  if (!text) return 0;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n') end++;
    size_t len = end - pos;
    if (len > kStatusLineMax) len = kStatusLineMax;
    char line[kStatusLineMax + 1];
    memcpy(line, text + pos, len);
    line[len] = '\0';
    int line_slot;
    sig_status st;
    if (!parse_status_line(line, &line_slot, &st)) return 0;
    if (line_slot == slot) {
      if (out) *out = st;
      return 1;
    }
    // On a last line with no newline, pos becomes length+1, which ends the loop.
    pos = end + 1;
  }
  return 0;
}

// Each output may be null; they are filled only when 1 is returned.
int sig_read_status(const char *status_file, int type, int *state, int *flag, int *size,
                    uint64_t *version) {
  int slot = type_slot(type);
  if (!status_file || slot < 0) return 0;
  std::string text;
  if (file_read_all(status_file, &text) != 0) return 0;
  sig_status st;
  if (!sig_parse_status(text.data(), text.size(), slot, &st)) return 0;
  if (state) *state = st.state;
  if (flag) *flag = st.flag;
  if (size) *size = st.size;
  if (version) *version = st.version;
  return 1;
}

int64_t sig_write_txn_to(const sig_target &target, const char *path) {
  sig_source src;
  if (!sig_source_open(path, &src)) return -1;
  return sig_send(target, &src);
}

int64_t sig_write_txn(int type, const char *path) {
  sig_target t;
  if (!sig_target_of(type, &t)) return -1;
  return sig_write_txn_to(t, path);
}

int sig_load(const sig_target &t, const char *path) {
  if (!path || !*path) return KEELCTL_BAD_ARG;
  // A file that cannot be read is refused before the slot is emptied.
  sig_source src;
  // The source stays open and summed through the wait below, so the data sent is the data checked
  // here.
  if (!sig_source_open(path, &src)) return KEELCTL_FAILED;

  // Emptiness is confirmed by polling the status below, not by this write's result.
  proc_write_line(t.cmd_path.c_str(), "clean %d\n", t.slot);
  bool empty = false;
  for (int i = 0; i < kEmptyTries && !empty; i++) {
    sig_status st;
    // A slot is empty only when state, size and version are all 0; a status that cannot be read
    // counts as not empty.
    if (target_status(t, &st) && st.state == 0 && st.size == 0 && st.version == 0) {
      empty = true;
    } else if (i + 1 < kEmptyTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(t.wait_ms));
    }
  }
  if (!empty) return KEELCTL_FAILED;

  int64_t sent = sig_send(t, &src);
  if (sent < 0) return KEELCTL_FAILED;
  sig_status st;
  if (!target_status(t, &st)) return KEELCTL_FAILED;
  // For example, a 3000-byte file needs state 1, size 3000 and a nonzero version, or the load
  // reports failure.
  if (st.state != 1 || st.size < 0 || static_cast<int64_t>(st.size) != sent || st.version == 0)
    return KEELCTL_FAILED;
  return KEELCTL_OK;
}

namespace {

int load_type(int type, const char *path) {
  sig_target t;
  if (!sig_target_of(type, &t)) return KEELCTL_BAD_ARG;
  return sig_load(t, path);
}

}  // namespace

int sig_load_keel_xdb(const char *path) { return load_type(SIG_TYPE_KEEL_XDB, path); }
int sig_load_xr(const char *path) { return load_type(SIG_TYPE_KEEL_XR, path); }
int sig_load_app_xdb(const char *path) { return load_type(SIG_TYPE_APP_XDB, path); }
int sig_load_mal_xdb(const char *path) { return load_type(SIG_TYPE_MAL_XDB, path); }

int sig_get(int argc, char **argv, cJSON **out) {
  (void)argc;
  (void)argv;
  // Without a loaded configuration there are no paths to report.
  const keelctl_config *c = g_keelctl.config.get();
  if (!c) return KEELCTL_BAD_ARG;
  cjson_ptr result(cJSON_CreateObject());
  if (!result) return KEELCTL_NO_MEMORY;
  // Each version stays 0 when its status line cannot be read, because the result of
  // sig_read_status is not used.
  if (g_sig.version) {
    cJSON *v = cJSON_AddObjectToObject(result.get(), "v");
    if (!v) return KEELCTL_NO_MEMORY;
    static const struct {
      const char *name;
      int type;
    } rows[] = {{"xdn", SIG_TYPE_KEEL_XDB}, {"xapp", SIG_TYPE_APP_XDB},
                {"xmal", SIG_TYPE_MAL_XDB}, {"xr", SIG_TYPE_KEEL_XR}};
    for (const auto &r : rows) {
      sig_target t;
      // Every row's type is one of the four known types, so the lookup fills t.
      sig_target_of(r.type, &t);
      uint64_t version = 0;
      sig_read_status(t.status_path.c_str(), r.type, nullptr, nullptr, nullptr, &version);
      if (json_setUint64(v, r.name, version) != 0) return KEELCTL_NO_MEMORY;
    }
  }
  // "p" holds the configured file paths and the app id, whether or not those files are loaded.
  cJSON *p = cJSON_AddObjectToObject(result.get(), "p");
  if (!p || !cJSON_AddStringToObject(p, "xdn", c->keel_xdb.c_str()) ||
      !cJSON_AddStringToObject(p, "xapp", c->app_xdb.c_str()) ||
      !cJSON_AddStringToObject(p, "xmal", c->mal_xdb.c_str()) ||
      !cJSON_AddStringToObject(p, "xr", c->keel_xr.c_str()) ||
      !cJSON_AddStringToObject(p, "appid", c->app_id.c_str()))
    return KEELCTL_NO_MEMORY;
  *out = result.release();
  return KEELCTL_OK;
}

int sig_set(int argc, char **argv, cJSON **out) {
  (void)argc;
  (void)argv;
  (void)out;
  // A missing --file returns KEELCTL_BAD_ARG before anything is opened; otherwise the loader's
  // result becomes the action's status.
  switch (g_sig.type) {
    case SIG_TYPE_KEEL_XDB: return g_sig.file ? sig_load_keel_xdb(g_sig.file) : KEELCTL_BAD_ARG;
    case SIG_TYPE_KEEL_XR: return g_sig.file ? sig_load_xr(g_sig.file) : KEELCTL_BAD_ARG;
    case SIG_TYPE_APP_XDB: return g_sig.file ? sig_load_app_xdb(g_sig.file) : KEELCTL_BAD_ARG;
    case SIG_TYPE_MAL_XDB: return g_sig.file ? sig_load_mal_xdb(g_sig.file) : KEELCTL_BAD_ARG;
    default: return KEELCTL_BAD_ARG;
  }
}

int mod_sig_main(int argc, char **argv, cJSON **out) {
  static const char *const usages[] = {"keelctl sig [OPTIONS] <ACTION> [ARGS]", nullptr};
  static const keelctl_action actions[] = {
      {"get", sig_get},
      {"set", sig_set},
      {nullptr, nullptr},
  };
  // The options are zeroed before parsing, so --type and --file from an earlier run cannot leak
  // into this one.
  g_sig = sig_options{};
  const argparse_option options[] = {
      OPT_HELP(),
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'v', "version", &g_sig.version),
      OPT_ROW(ARGPARSE_OPT_INTEGER, 't', "type", &g_sig.type),
      OPT_ROW(ARGPARSE_OPT_STRING, 'f', "file", &g_sig.file),
      OPT_END(),
  };
  keelctl_module_frame frame = {options, usages, "\nACTION:\n\n    get\n    set\n\nARGS:", nullptr,
                                actions, false, nullptr};
  return keelctl_module_run(frame, argc, argv, out);
}
