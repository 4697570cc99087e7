// What the unit tests share: owned JSON values and their unformatted text,
// score tables as text, and a fixture with a scratch share folder holding
// device databases.
#ifndef DEXA_TESTS_TEST_UTIL_H
#define DEXA_TESTS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "clients/clients.h"
#include "clients/host.h"
#include "clients/nic.h"
#include "helper/dexdb.h"
#include "utils/conf.h"

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

inline JsonPtr parse(const char *text) { return JsonPtr(cJSON_Parse(text), cJSON_Delete); }

// The unformatted text of j ("" for null or a value that cannot be printed).
inline std::string print(const cJSON *j) {
  char *s = cJSON_PrintUnformatted(j);
  std::string out = s ? s : "";
  cJSON_free(s);
  return out;
}

// An observation for the client store: a new NIC record whose attributes
// are the JSON text.
inline nic_record *obs(const std::string &json) {
  nic_record *r = nic_record_new();
  cJSON_Delete(r->attrs);
  r->attrs = cJSON_Parse(json.c_str());
  return r;
}

// The client store started empty: host and NIC lists with their sequences
// at 0 (call it under ASSERT_NO_FATAL_FAILURE).
inline void start_empty_store() {
  JsonPtr h = parse(R"({"hosts":[],"host_id_seq":0})");
  JsonPtr n = parse(R"({"nics":[],"nic_id_seq":0})");
  ASSERT_EQ(hosts_load(h.get()), 0);
  ASSERT_EQ(nics_load(n.get()), 0);
  ASSERT_EQ(clients_init(), 0);
}

// The NICs of the store, each reduced to the listed members, in list order.
inline std::string nics(const std::vector<const char *> &keys) {
  JsonPtr all(nics_to_json(), cJSON_Delete);
  JsonPtr out(cJSON_CreateArray(), cJSON_Delete);
  const cJSON *n = nullptr;
  cJSON_ArrayForEach(n, all.get()) {
    cJSON *o = cJSON_CreateObject();
    for (const char *k : keys) {
      const cJSON *v = cJSON_GetObjectItemCaseSensitive(n, k);
      if (v) cJSON_AddItemToObject(o, k, cJSON_Duplicate(v, 1));
    }
    cJSON_AddItemToArray(out.get(), o);
  }
  return print(out.get());
}

// The non-zero category and family scores as "c<i>=<n> ... o<i>=<n> ...".
inline std::string score_text(const int32_t *dcs, int ndcs, const int32_t *ofs, int nofs) {
  std::string out;
  for (int i = 0; i < ndcs; i++)
    if (dcs[i]) out += "c" + std::to_string(i) + "=" + std::to_string(dcs[i]) + " ";
  for (int i = 0; i < nofs; i++)
    if (ofs[i]) out += "o" + std::to_string(i) + "=" + std::to_string(ofs[i]) + " ";
  return out;
}

// What fn(FILE *) writes, caught in memory.
template <class Fn>
std::string capture(Fn fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return "";
  fn(f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// A fresh scratch folder in dir_, removed with all it holds after the test.
// A fixture that derives from it returns from its SetUp when
// HasFatalFailure() after calling this one.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/dexa-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// Default settings with the share folder a scratch folder, where write_db
// puts database files.
class ShareDirTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    snprintf(config_get()->share_dir, sizeof config_get()->share_dir, "%s", dir_.c_str());
  }
  void write_db(const char *file, dexdb_kind kind, const std::string &json) {
    std::ofstream(dir_ + "/" + file, std::ios::binary) << dexdb_scramble(json, kind);
  }
};

#endif
