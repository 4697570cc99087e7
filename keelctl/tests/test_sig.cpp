// The signature loader: CRC-32, status lines, the transfer and the load steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "keelctl.h"
#include "modules/sig.h"
#include "tempfiles.h"

namespace {

// The header takes the first sizeof(h) bytes, 16 as the size checks below show. Shorter input
// yields an all-zero header, so a missing header fails the field checks instead of reading past
// the string.
bulk_txn_header header_of(const std::string &bytes) {
  bulk_txn_header h{};
  if (bytes.size() >= sizeof(h)) memcpy(&h, bytes.data(), sizeof(h));
  return h;
}

// 0xCBF43926 is the standard check value of the common CRC-32 for "123456789".
TEST(Crc32, StandardValues) {
  EXPECT_EQ(sig_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(sig_crc32("a", 1), 0xE8B7BE43u);
  EXPECT_EQ(sig_crc32("", 0), 0u);
  // A null buffer gives 0 even with a non-zero length, the same as empty input.
  EXPECT_EQ(sig_crc32(nullptr, 5), 0u);
  std::string zeros(4096, '\0');
  EXPECT_EQ(sig_crc32(zeros.data(), zeros.size()), 0xC71C0011u);
}

// Types 1, 3 and 4 share the xdb bulk file and hostor command file, told apart by slot 0, 2 or 1.
// Type 2 uses xr and pktor with slot 0. The status is read from the same file the data is written
// to.
TEST(Targets, TypesOneToFour) {
  const struct {
    int type;
    const char *bulk, *cmd;
    int slot;
    uint32_t magic;
  } rows[] = {
      {1, "/proc/vtx/xdb", "/proc/vtx/hostor", 0, XDB_TXN_MAGIC},
      {2, "/proc/vtx/xr", "/proc/vtx/pktor", 0, XR_TXN_MAGIC},
      {3, "/proc/vtx/xdb", "/proc/vtx/hostor", 2, XDB_TXN_MAGIC},
      {4, "/proc/vtx/xdb", "/proc/vtx/hostor", 1, XDB_TXN_MAGIC},
  };
  for (const auto &r : rows) {
    sig_target t;
    ASSERT_TRUE(sig_target_of(r.type, &t));
    EXPECT_EQ(t.bulk_path, r.bulk);
    EXPECT_EQ(t.status_path, r.bulk);
    EXPECT_EQ(t.cmd_path, r.cmd);
    EXPECT_EQ(t.slot, r.slot);
    EXPECT_EQ(t.magic, r.magic);
  }
  sig_target t;
  EXPECT_FALSE(sig_target_of(0, &t));
  EXPECT_FALSE(sig_target_of(5, &t));
  // An unknown type gives -1 before any file is used.
  EXPECT_EQ(sig_write_txn(5, "/etc/hostname"), -1);
}

// A status line is "slot,state,flag,size,version" and the line whose first field equals the slot
// is returned. For example, slot 2 in three matches "2,1,1,99,18446744073709551615", giving state
// 1, flag 1, size 99 and version UINT64_MAX. A line whose numbers do not fit their type is not a
// match.
TEST(Status, Lines) {
  const std::string three = "0,1,0,1234,77\n1,0,0,0,0\n2,1,1,99,18446744073709551615\n";
  const struct {
    std::string text;
    int slot;
    int found;
    sig_status want;
  } rows[] = {
      {three, 0, 1, {1, 0, 1234, 77}},
      {three, 1, 1, {0, 0, 0, 0}},
      {three, 2, 1, {1, 1, 99, UINT64_MAX}},
      {three, 3, 0, {}},
      {"0,1,0,5,3", 0, 1, {1, 0, 5, 3}},                       // no newline at the end
      {"0,1,0,5\n2,1,0,5,3\n", 2, 0, {}},                      // a short line stops the scan
      {"\n2,1,0,5,3\n", 2, 0, {}},                             // so does an empty one
      {"2,1,0,5,3 trailing\n", 2, 1, {1, 0, 5, 3}},            // text after the numbers is ignored
      {" 2, 1, 0, 5, 3\n", 2, 1, {1, 0, 5, 3}},                // blanks before numbers, as scanf
      {"0,1,0,5,18446744073709551616\n", 0, 0, {}},            // version out of range
      {"0,1,0,5,-1\n", 0, 0, {}},                              // a negative version
      {"0,1,0,99999999999,1\n", 0, 0, {}},                     // size out of range
      {"-1,1,0,5,1\n0,0,0,0,0\n", 0, 1, {0, 0, 0, 0}},
      {"", 0, 0, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    sig_status st;
    EXPECT_EQ(sig_parse_status(r.text.data(), r.text.size(), r.slot, &st), r.found);
    // The output fields are checked only on a match.
    if (r.found) {
      EXPECT_EQ(st.state, r.want.state);
      EXPECT_EQ(st.flag, r.want.flag);
      EXPECT_EQ(st.size, r.want.size);
      EXPECT_EQ(st.version, r.want.version);
    }
  }
}

// The prefix "1,1,0,7," is 8 characters. With 247 zeros the line reaches 255 before "42", so the
// version reads as 0. With 245 zeros it is 253 characters, so "42" still fits in 255 and the
// version is 42.
TEST(Status, LongLineIsCutAt255) {
  // The version's digits run past 255 characters: only the cut part is read.
  std::string line = "1,1,0,7," + std::string(247, '0') + "42\n";
  sig_status st;
  EXPECT_EQ(sig_parse_status(line.data(), line.size(), 1, &st), 1);
  EXPECT_EQ(st.version, 0u);
  std::string shorter = "1,1,0,7," + std::string(245, '0') + "42\n";
  EXPECT_EQ(sig_parse_status(shorter.data(), shorter.size(), 1, &st), 1);
  EXPECT_EQ(st.version, 42u);
}

// Each type reads its own slot's line: APP_XDB reads slot 2 (size 12, version 7) and MAL_XDB reads
// slot 1 (size 11). A missing file or unknown type returns 0.
TEST(Status, ReadFromFileByType) {
  TempDir d("keelctl-sig");
  write_file(d.file("xdb"), "0,1,0,10,5\n1,1,0,11,6\n2,1,0,12,7\n");
  int state = -1, flag = -1, size = -1;
  uint64_t version = 0;
  EXPECT_EQ(sig_read_status(d.file("xdb").c_str(), SIG_TYPE_APP_XDB, &state, &flag, &size, &version), 1);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(sig_read_status(d.file("xdb").c_str(), SIG_TYPE_MAL_XDB, &state, &flag, &size, &version), 1);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(sig_read_status(d.file("none").c_str(), SIG_TYPE_KEEL_XDB, &state, &flag, &size, &version), 0);
  EXPECT_EQ(sig_read_status(d.file("xdb").c_str(), 9, &state, &flag, &size, &version), 0);
}

// For each size, the bulk file must hold the 16-byte header followed by the data unchanged. The
// header carries the target's magic and slot, the data length and the CRC-32 of the data. The
// return value is the data length.
TEST(Transfer, HeaderAndData) {
  TempDir d("keelctl-sig");
  for (size_t n : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{5000}}) {
    SCOPED_TRACE(n);
    std::string data;
    // The (i*7+3) pattern makes neighbouring bytes differ, so misplaced or repeated data changes
    // the CRC and the compared tail.
    for (size_t i = 0; i < n; i++) data += static_cast<char>((i * 7 + 3) & 0xff);
    write_file(d.file("src"), data);
    write_file(d.file("bulk"), "");
    sig_target t;
    ASSERT_TRUE(sig_target_of(SIG_TYPE_APP_XDB, &t));
    // Only the bulk path is redirected, and the magic and slot still come from the APP_XDB target.
    t.bulk_path = d.file("bulk");
    EXPECT_EQ(sig_write_txn_to(t, d.file("src").c_str()), static_cast<int64_t>(n));
    std::string bytes = read_file(d.file("bulk"));
    ASSERT_EQ(bytes.size(), 16 + n);
    bulk_txn_header h = header_of(bytes);
    EXPECT_EQ(h.magic, XDB_TXN_MAGIC);
    EXPECT_EQ(h.slot, 2u);
    EXPECT_EQ(h.data_size, n);
    EXPECT_EQ(h.crc32, sig_crc32(data.data(), data.size()));
    EXPECT_EQ(bytes.substr(16), data);
  }
}

// An empty source still produces a 16-byte header with size and CRC 0. KEEL_XR takes the xr magic
// and slot 0. A missing source or a missing bulk file both give -1, and the bulk file is not
// created by the transfer.
TEST(Transfer, EmptyAndMissingFiles) {
  TempDir d("keelctl-sig");
  write_file(d.file("empty"), "");
  write_file(d.file("bulk"), "");
  sig_target t;
  ASSERT_TRUE(sig_target_of(SIG_TYPE_KEEL_XR, &t));
  t.bulk_path = d.file("bulk");
  EXPECT_EQ(sig_write_txn_to(t, d.file("empty").c_str()), 0);
  bulk_txn_header h = header_of(read_file(d.file("bulk")));
  EXPECT_EQ(read_file(d.file("bulk")).size(), 16u);
  EXPECT_EQ(h.magic, XR_TXN_MAGIC);
  EXPECT_EQ(h.slot, 0u);
  EXPECT_EQ(h.data_size, 0u);
  EXPECT_EQ(h.crc32, 0u);
  EXPECT_EQ(sig_write_txn_to(t, d.file("missing").c_str()), -1);
  t.bulk_path = d.file("no-bulk");
  EXPECT_EQ(sig_write_txn_to(t, d.file("empty").c_str()), -1);
  EXPECT_NE(access(d.file("no-bulk").c_str(), F_OK), 0);  // never created
}

// A module of the test's own behind the files: the slot empties once the
// clean line arrives and loads what the transfer carried.
struct fake_module {
  // cmd and bulk stand in for the command and bulk files. version is reported for data that checks
  // out. empties=false keeps old data visible after the clean line. loaded_at_start makes the slot
  // hold old data at first. reads counts status polls.
  std::string cmd, bulk;
  bool loaded_at_start = true;
  uint64_t version = 9;
  bool empties = true;
  int reads = 0;

  // Starts from the real target for the type, then redirects both files. It sets wait_ms to 1 so
  // polling loops finish quickly, and replaces read_status so the status follows the files'
  // contents.
  sig_target target(int type) {
    sig_target t;
    sig_target_of(type, &t);
    t.bulk_path = bulk;
    t.cmd_path = cmd;
    t.wait_ms = 1;
    // Every poll returns 1, meaning a status was found. A bulk file longer than the header is
    // reported as loaded only if its length matches data_size and its CRC matches. Exactly 16
    // bytes, a header only, is treated like an empty bulk file.
    t.read_status = [this](int slot, sig_status *st) {
      reads++;
      (void)slot;
      std::string written = read_file(bulk);
      // rfind at position 0 is a starts-with test for "clean ".
      bool cleaned = read_file(cmd).rfind("clean ", 0) == 0;
      *st = sig_status{};
      // A bulk file with bad length or CRC leaves the all-zero status, which reads as empty.
      if (written.size() > 16) {
        bulk_txn_header h = header_of(written);
        bool whole = written.size() == 16 + h.data_size;
        if (whole && h.crc32 == sig_crc32(written.data() + 16, h.data_size)) {
          *st = sig_status{1, 0, static_cast<int>(h.data_size), version};
        }
      } else if (!(cleaned && empties) && loaded_at_start) {
        *st = sig_status{1, 0, 4321, 3};
      }
      return 1;
    };
    return t;
  }
};

// The expected sequence: write "clean 2" for APP_XDB's slot 2, poll once and find the slot empty,
// write header plus 3000 bytes, then poll again to verify. That second poll sees size 3000 and
// version 9, giving 0 and reads == 2.
TEST(Loader, CleansWaitsWritesAndVerifies) {
  TempDir d("keelctl-sig");
  fake_module m{d.file("hostor"), d.file("xdb")};
  write_file(m.cmd, "");
  write_file(m.bulk, "");
  write_file(d.file("app.xdb"), std::string(3000, 'q'));
  EXPECT_EQ(sig_load(m.target(SIG_TYPE_APP_XDB), d.file("app.xdb").c_str()), 0);
  EXPECT_EQ(read_file(m.cmd), "clean 2\n");
  bulk_txn_header h = header_of(read_file(m.bulk));
  EXPECT_EQ(h.magic, XDB_TXN_MAGIC);
  EXPECT_EQ(h.slot, 2u);
  EXPECT_EQ(h.data_size, 3000u);
  EXPECT_EQ(m.reads, 2);  // empty at the first look, then the check
}

// A null path returns 2 and touches nothing. A missing file or a directory returns 1 before the
// clean line is written. After "clean 1" for MAL_XDB's slot 1, a slot that never empties stops the
// load before any data is written. Loaded data reporting version 0 still fails. A header-only
// transfer reads back as empty and fails.
TEST(Loader, Failures) {
  TempDir d("keelctl-sig");
  write_file(d.file("good"), "signature data");
  write_file(d.file("empty"), "");
  struct row {
    const char *name;
    const char *file;  // nullptr: no path
    bool empties;
    uint64_t version;
    int want;
    const char *cmd_after;
    bool bulk_written;
  };
  const row rows[] = {
      {"no path", nullptr, true, 9, 2, "", false},
      {"missing file: refused before the slot is emptied", "missing", true, 9, 1, "", false},
      {"a folder: refused alike", ".", true, 9, 1, "", false},
      {"slot never empties", "good", false, 9, 1, "clean 1\n", false},
      {"loaded data carries version 0", "good", true, 0, 1, "clean 1\n", true},
      {"empty file: header only, rejected", "empty", true, 9, 1, "clean 1\n", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_module m{d.file("hostor"), d.file("xdb")};
    m.empties = r.empties;
    m.version = r.version;
    write_file(m.cmd, "");
    write_file(m.bulk, "");
    std::string path = r.file ? d.file(r.file) : std::string();
    // The path string stays alive for the call; rows without a file pass nullptr instead.
    int rc = sig_load(m.target(SIG_TYPE_MAL_XDB), r.file ? path.c_str() : nullptr);
    EXPECT_EQ(rc, r.want);
    EXPECT_EQ(read_file(m.cmd), r.cmd_after);
    EXPECT_EQ(!read_file(m.bulk).empty(), r.bulk_written);
  }
}

TEST(Loader, StatusFilesOfTheMachine) {
  // Without the modules, nothing answers: the slot never reads empty.
  if (access("/proc/vtx", F_OK) == 0) GTEST_SKIP() << "the modules are loaded here";
  // A real one-byte file lets the call pass the file check and reach the wait for the slot.
  TempFile data("x", "keelctl-sigf");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(sig_load_keel_xdb(data.path().c_str()), 1);
  // A null path gives 2, as with sig_load.
  EXPECT_EQ(sig_load_keel_xdb(nullptr), 2);
}

}  // namespace
