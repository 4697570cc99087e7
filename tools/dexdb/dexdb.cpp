// dexdb: packs and unpacks dexa's device databases (dexdb.pdb, dexdb.adb,
// dexdb.udb), and builds the OUI database from the IEEE registry list.
//
//   dexdb pack   pdb|adb|udb IN.json OUT
//   dexdb unpack pdb|adb|udb IN OUT.json
//   dexdb oui    IEEE-oui.txt OUT      (lines "XX-XX-XX   (hex)  Vendor")
//
// A database file is its JSON text scrambled with the database's key table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <cjson/cJSON.h>

#include "helper/dexdb.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: dexdb pack pdb|adb|udb IN.json OUT\n"
          "       dexdb unpack pdb|adb|udb IN OUT.json\n"
          "       dexdb oui IEEE-oui.txt OUT\n");
  return 2;
}

// Maps "pdb", "adb" or "udb" to its kind; on any other name it returns false and leaves *kind
// unset.
bool kind_of(const char *name, dexdb_kind *kind) {
  if (strcmp(name, "pdb") == 0) *kind = DEXDB_PDB;
  else if (strcmp(name, "adb") == 0) *kind = DEXDB_ADB;
  else if (strcmp(name, "udb") == 0) *kind = DEXDB_UDB;
  else return false;
  return true;
}

// Reads the whole file as raw bytes; an empty file yields an empty string and true, and only a
// failed open or a bad stream returns false.
bool read_all(const char *path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

// Written beside the target and renamed into place.
bool write_file(const char *path, const std::string &bytes) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose is checked even after a short write, so a failed flush also counts; on any failure the
  // temporary file is removed and the target is left untouched.
  if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

int fail(const char *what, const char *path) {
  // Shows errno's text when it is set, otherwise "invalid", which is why callers clear errno
  // before checks that do not set it.
  fprintf(stderr, "dexdb: %s %s: %s\n", what, path, errno ? strerror(errno) : "invalid");
  return 1;
}

int pack(dexdb_kind kind, const char *in, const char *out) {
  std::string text;
  if (!read_all(in, &text)) return fail("cannot read", in);
  std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_ParseWithLength(text.data(), text.size()),
                                                cJSON_Delete);
  // A parse failure then reports "invalid" rather than an errno left over from reading.
  errno = 0;
  if (!doc || !cJSON_IsObject(doc.get())) return fail("not a JSON object:", in);
  // The JSON is parsed only to check that it is an object: the input text itself is scrambled, so
  // its formatting is kept.
  if (!write_file(out, dexdb_scramble(text, kind))) return fail("cannot write", out);
  return 0;
}

int unpack(dexdb_kind kind, const char *in, const char *out) {
  errno = 0;
  std::unique_ptr<cJSON, void (*)(cJSON *)> doc(dexdb_read_file(in, kind), cJSON_Delete);
  if (!doc) return fail("cannot read database", in);
  // Pretty-printed, with a newline added at the end.
  char *text = cJSON_Print(doc.get());
  if (text == nullptr) return fail("cannot print", in);
  std::string s(text);
  cJSON_free(text);
  if (!write_file(out, s + "\n")) return fail("cannot write", out);
  return 0;
}

// Vendor names in file order, each with its OUIs.
int oui(const char *in, const char *out) {
  std::ifstream f(in);
  if (!f) return fail("cannot read", in);
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> by_vendor;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(f, line)) {
    const size_t hex = line.find("(hex)");
    // A usable line needs at least eight characters before "(hex)" to hold the "XX-XX-XX" prefix.
    if (hex == std::string::npos || hex < 8) continue;
    std::string oui_text = line.substr(0, 8);
    uint8_t b[3];
    // Only whether the prefix parses matters; the bytes in b are not used.
    if (oui_parse(oui_text.c_str(), b) != 0) continue;
    // An OUI listed twice keeps its first vendor.
    if (!seen.insert(oui_text).second) continue;
    std::string vendor = line.substr(hex + 5);
    const size_t start = vendor.find_first_not_of(" \t");
    // '\r' is trimmed at the end only, for CRLF files: "  Acme Inc\r" becomes "Acme Inc".
    const size_t end = vendor.find_last_not_of(" \t\r");
    if (start == std::string::npos) continue;
    vendor = vendor.substr(start, end - start + 1);
    auto it = by_vendor.find(vendor);
    if (it == by_vendor.end()) {
      // order records each vendor at its first appearance, while the map gathers every OUI under
      // that vendor.
      order.push_back(vendor);
      it = by_vendor.emplace(vendor, std::vector<std::string>{}).first;
    }
    it->second.push_back(oui_text);
  }
  std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_CreateObject(), cJSON_Delete);
  if (!doc) return fail("out of memory for", out);
  for (const std::string &v : order) {
    // Each vendor name is a key, for example {"Acme Inc": {"oui": ["00-1A-2B"]}}.
    cJSON *entry = cJSON_AddObjectToObject(doc.get(), v.c_str());
    cJSON *list = entry ? cJSON_AddArrayToObject(entry, "oui") : nullptr;
    if (list == nullptr) return fail("out of memory for", out);
    for (const std::string &o : by_vendor[v]) cJSON_AddItemToArray(list, cJSON_CreateString(o.c_str()));
  }
  char *text = cJSON_PrintUnformatted(doc.get());
  if (text == nullptr) return fail("out of memory for", out);
  std::string s(text);
  cJSON_free(text);
  // The OUI database is scrambled with the UDB kind's key table.
  if (!write_file(out, dexdb_scramble(s, DEXDB_UDB))) return fail("cannot write", out);
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc == 5 && (strcmp(argv[1], "pack") == 0 || strcmp(argv[1], "unpack") == 0)) {
    dexdb_kind kind;
    if (!kind_of(argv[2], &kind)) return usage();
    // Only "pack" and "unpack" get this far, so the first letter is enough to tell them apart.
    return argv[1][0] == 'p' ? pack(kind, argv[3], argv[4]) : unpack(kind, argv[3], argv[4]);
  }
  if (argc == 4 && strcmp(argv[1], "oui") == 0) return oui(argv[2], argv[3]);
  return usage();
}
