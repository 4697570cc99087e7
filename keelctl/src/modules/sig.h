// The signature loader: empties a slot of hostor or pktor, writes a new file
// as one transfer through the module's bulk-load file and reads the status
// line back to verify.
#ifndef KEELCTL_MODULES_SIG_H
#define KEELCTL_MODULES_SIG_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Magic of a transfer to /proc/vtx/xdb and to /proc/vtx/xr.
constexpr uint32_t XDB_TXN_MAGIC = 0xbadddaf9u;
constexpr uint32_t XR_TXN_MAGIC = 0x503f6eb7u;

// The head of a transfer, every field in host byte order.
struct bulk_txn_header {
  uint32_t magic;
  uint32_t slot;
  uint32_t data_size;
  uint32_t crc32;
};
static_assert(sizeof(bulk_txn_header) == 16, "the transfer header is 16 bytes");

// The loadable files, by the type number of sig set.
enum {
  SIG_TYPE_KEEL_XDB = 1,
  SIG_TYPE_KEEL_XR = 2,
  SIG_TYPE_APP_XDB = 3,
  SIG_TYPE_MAL_XDB = 4,
};

// One slot's status line.
struct sig_status {
  int state = 0;
  int flag = 0;
  int size = 0;
  uint64_t version = 0;
};

// Where a type's data goes.
struct sig_target {
  std::string bulk_path;    // the bulk-load file
  std::string cmd_path;     // the command file
  std::string status_path;  // read for status lines (the bulk-load file itself)
  int slot = 0;
  uint32_t magic = 0;
  unsigned wait_ms = 100;   // pause between status reads while the slot empties
  // Reads the slot's status (1 found, 0 not); empty means status_path.
  std::function<int(int slot, sig_status *out)> read_status;
};

// The target of a type 1..4; false for any other type.
bool sig_target_of(int type, sig_target *out);

// The standard CRC-32 (IEEE 802.3); 0 for length 0.
uint32_t sig_crc32(const void *data, size_t length);

// Scans status lines for the slot of type. 1 with the outputs filled, else 0.
int sig_read_status(const char *status_file, int type, int *state, int *flag, int *size,
                    uint64_t *version);
// The same on a text already read, by slot.
int sig_parse_status(const char *text, size_t length, int slot, sig_status *out);

// One transfer of the file at path for type. The file's size, or -1.
int64_t sig_write_txn(int type, const char *path);
// One transfer to an explicit target. The file's size, or -1.
int64_t sig_write_txn_to(const sig_target &target, const char *path);

// A loader on an explicit target: 0 loaded and verified, 1 failed, 2 no path.
int sig_load(const sig_target &target, const char *path);
int sig_load_keel_xdb(const char *path);
int sig_load_xr(const char *path);
int sig_load_app_xdb(const char *path);
int sig_load_mal_xdb(const char *path);

int sig_get(int argc, char **argv, cJSON **out);
int sig_set(int argc, char **argv, cJSON **out);

#endif
