// Stand-in for the framework's address-identification tool: scripted by the
// files of /tmp/.hostor-tool (see platform/README.md). It appends its
// arguments to the journal and prints, in this order of precedence: the
// file "raw" as it is, or the document "output.json" in the tool's output
// form (base64 of the document scrambled with the tool's key table); with
// the file "hang" present it first sleeps an hour.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "helper/hostor_key.h"

namespace {

const char *const kDir = "/tmp/.hostor-tool";

bool read_file(const std::string &path, std::string &out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

std::string base64(const std::string &in) {
  static const char *tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

int main(int argc, char *argv[]) {
  const std::string dir(kDir);
  if (FILE *j = fopen((dir + "/journal").c_str(), "ae")) {
    fputs("run", j);
    for (int i = 1; i < argc; i++) fprintf(j, " %s", argv[i]);
    fputc('\n', j);
    fclose(j);
  }
  if (access((dir + "/hang").c_str(), F_OK) == 0) sleep(3600);
  std::string text;
  if (read_file(dir + "/raw", text)) {
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (!read_file(dir + "/output.json", text)) return 1;
  for (size_t i = 0; i < text.size(); i++)
    text[i] = static_cast<char>(static_cast<uint8_t>(text[i]) ^ kHostorKey[i % DEXDB_KEY_LEN]);
  const std::string out = base64(text);
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
