// The device databases come from the share folder: any file content goes
// through the loader of its kind (unscrambled, parsed, walked) and the
// lookups answer within their bounds afterwards.
//
// Input: byte 0 picks the database (0 pdb, 1 adb, 2 udb, modulo 3) and,
// with bit 2, that the rest is the file as it is; otherwise the rest is the
// JSON text, scrambled here as the packing tool does, so that the fuzzer
// works on the text the loader reads. The files live in a folder of this
// process under /dev/shm, removed at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/dexdb.h"
#include "utils/conf.h"
#include "vlog.h"

namespace {

char g_dir[] = "/dev/shm/dexa-dexdb-fuzz.XXXXXX";
const char *const kFiles[] = {"dexdb.pdb", "dexdb.adb", "dexdb.udb"};

void remove_dir() {
  for (const char *f : kFiles) unlink((std::string(g_dir) + "/" + f).c_str());
  rmdir(g_dir);
}

bool setup() {
  vlog_set_level(0);
  config_set_defaults();
  if (mkdtemp(g_dir) == nullptr) return false;
  atexit(remove_dir);
  dexa_config *c = config_get();
  snprintf(c->share_dir, sizeof c->share_dir, "%s", g_dir);
  return pdb_init() == 0 && adb_init() == 0 && udb_init() == 0;
}

void write_file(const char *name, const std::string &bytes) {
  const std::string path = std::string(g_dir) + "/" + name;
  FILE *f = fopen(path.c_str(), "wbe");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  if (fclose(f) != 0) abort();
}

// A PRL built from the input: up to 32 option numbers.
void match_from(const std::string &text) {
  cJSON *opts = cJSON_CreateArray();
  for (size_t i = 0; i < text.size() && i < 32; i++)
    cJSON_AddItemToArray(opts, cJSON_CreateNumber(static_cast<unsigned char>(text[i])));
  int family = -1, distance = -1;
  if (pdb_match(opts, &family, &distance) == 0 && (family < 0 || family > PDB_FAMILY_MAX))
    abort();
  cJSON_Delete(opts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  if (!ready) abort();
  if (size < 1) return 0;
  const int which = data[0] % 3;
  const bool raw = data[0] & 4;
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  const dexdb_kind kinds[] = {DEXDB_PDB, DEXDB_ADB, DEXDB_UDB};
  write_file(kFiles[which], raw ? body : dexdb_scramble(body, kinds[which]));

  static FILE *devnull = fopen("/dev/null", "we");
  char vendor[64];
  switch (which) {
    case 0:
      if (pdb_load() < 0) abort();
      match_from(body);
      match_from("\x01\x03\x06\x0f\x1f\x21\x2b\x2c\x2e\x2f\x77\x79\xf9\xfc");
      if (devnull) pdb_dump(devnull);
      break;
    case 1: {
      if (adb_load() < 0) abort();
      adb_info info;
      memset(&info, 0x5a, sizeof info);
      if (adb_lookup(body.c_str(), &info) == 1 &&
          (strnlen(info.name, sizeof info.name) == sizeof info.name ||
           strnlen(info.os, sizeof info.os) == sizeof info.os ||
           strnlen(info.devtype, sizeof info.devtype) == sizeof info.devtype))
        abort();
      adb_lookup("iPhone13,2", &info);
      if (devnull) adb_dump(devnull);
      break;
    }
    default: {
      if (udb_load() < 0) abort();
      vendor[0] = '\0';
      const size_t n = udb_lookup_text(body.c_str(), vendor, sizeof vendor);
      if (n >= sizeof vendor || strlen(vendor) != n) abort();
      const uint8_t apple[3] = {0x00, 0x03, 0x93};
      udb_lookup(apple, vendor, sizeof vendor);
      if (devnull) udb_dump(devnull);
      break;
    }
  }
  return 0;
}
