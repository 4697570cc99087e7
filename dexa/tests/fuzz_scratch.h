// The daemon's folders for a fuzz target: a scratch folder of the target's
// own, made in the working folder and removed when it ends, holding run,
// tmp, share, cli and bin; dexa's configuration points at them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "utils/conf.h"

// The scratch folder, empty until fuzz_scratch_make.
inline std::string &fuzz_scratch() {
  static std::string path;
  return path;
}

// The folders, emptied of what a command wrote (the folders stay: removing
// one takes a while on some file systems).
inline void fuzz_scratch_fresh() {
  namespace fs = std::filesystem;
  for (const char *f : {"run", "tmp", "share", "cli", "bin"}) {
    std::error_code ec;
    const fs::path p = fs::path(fuzz_scratch()) / f;
    fs::create_directories(p, ec);
    for (const auto &e : fs::directory_iterator(p, ec)) fs::remove_all(e.path(), ec);
  }
}

// Makes the scratch folder (prefix.XXXXXX) and points the configuration's
// folders into it; false when it cannot be made.
inline bool fuzz_scratch_make(const char *prefix) {
  std::string templ = std::string(prefix) + ".XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) return false;
  std::error_code ec;
  fuzz_scratch() = std::filesystem::canonical(templ, ec).string();
  if (ec) return false;
  atexit([] {
    std::error_code e;
    std::filesystem::remove_all(fuzz_scratch(), e);
  });
  fuzz_scratch_fresh();
  const std::string &s = fuzz_scratch();
  dexa_config *c = config_get();
  snprintf(c->run_dir, sizeof c->run_dir, "%s/run", s.c_str());
  snprintf(c->tmp_dir, sizeof c->tmp_dir, "%s/tmp", s.c_str());
  snprintf(c->share_dir, sizeof c->share_dir, "%s/share", s.c_str());
  snprintf(c->clilist_file, sizeof c->clilist_file, "%s/cli/clilist.json", s.c_str());
  // No neighbour tool there: a scan's refresh finds nothing to start.
  snprintf(c->bin_dir, sizeof c->bin_dir, "%s/bin", s.c_str());
  return true;
}
