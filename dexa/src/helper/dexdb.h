// The device databases in the share folder: dexdb.pdb (DHCP parameter-
// request lists as fingerprints of OS families), dexdb.adb (Apple model
// identifiers) and dexdb.udb (OUI to vendor). Each is a JSON document
// scrambled with the keyed stream under its own key table. Each database has
// its own read-write lock; no database lock is held while calling out.
#ifndef DEXA_HELPER_DEXDB_H
#define DEXA_HELPER_DEXDB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <cjson/cJSON.h>

#include "helper/dexdb_keys.h"

constexpr int PDB_FAMILY_MAX = 13;
constexpr int PDB_OPTS_MAX = 256;
extern const char *const pdb_osfamily_names[PDB_FAMILY_MAX + 1];

// What adb_lookup fills.
struct adb_info {
  char name[64];
  char os[16];
  char devtype[16];
};
static_assert(sizeof(adb_info) == 96, "name, os and device type");

// Reads a database file: the bytes unscrambled with the kind's key and
// parsed as JSON. Null when the file is missing, empty or not JSON.
cJSON *dexdb_read_file(const char *path, dexdb_kind kind);
// The scrambled bytes of a JSON text (the file form).
std::string dexdb_scramble(const std::string &bytes, dexdb_kind kind);

int pdb_init();
int pdb_load();
// 0 with the family (0..13) of the nearest reference and the distance
// (100 per value inserted or deleted, 1 per value moved; 0 when equal); -1
// and family 0 for anything but an array of at most 256 numbers 1..255.
int pdb_match(const cJSON *opts, int *family, int *distance);
int pdb_clear();
void pdb_deinit();
void pdb_dump(FILE *out);
int pdb_extra_count();

int adb_init();
int adb_load();
int adb_lookup(const char *model, adb_info *out);
int adb_clear();
void adb_deinit();
void adb_dump(FILE *out);

int udb_init();
int udb_load();
size_t udb_lookup(const uint8_t oui[3], char *dst, size_t size);
size_t udb_lookup_text(const char *text, char *dst, size_t size);
int udb_clear();
void udb_deinit();
void udb_dump(FILE *out);
// The first three bytes of an OUI or MAC text: six digits, or three groups
// of one or two digits with ':' or '-'. 0, or -1.
int oui_parse(const char *text, uint8_t out[3]);

#endif
