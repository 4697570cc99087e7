// The host-NIC relation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clients/host_nic_relation.h"
#include "test_util.h"

namespace {

// Renders the global relation as compact JSON text; JsonPtr frees the built tree with
// cJSON_Delete.
std::string rel() {
  JsonPtr j(hnrel_to_json(), cJSON_Delete);
  return print(j.get());
}

class Rel : public ::testing::Test {
 protected:
  // Releasing before and after each test keeps the process-wide relation empty between tests, so
  // no test sees another's pairs.
  void SetUp() override { hnrel_release(); }
  void TearDown() override { hnrel_release(); }
};

TEST_F(Rel, AddAndDelete) {
  EXPECT_EQ(hnrel_init(), 0);
  EXPECT_EQ(hnrel_add(3, 5), 0);
  EXPECT_EQ(hnrel_add(3, 9), 0);
  EXPECT_EQ(hnrel_add(4, 7), 0);
  // Once set up, init refuses a second time until the relation is released.
  EXPECT_EQ(hnrel_init(), -1);
  EXPECT_EQ(rel(), R"({"3":[5,9],"4":[7]})");
  EXPECT_EQ(hnrel_add(3, 5), 0);   // already there
  // A NIC belongs to at most one host: adding it under another host fails and leaves the relation
  // unchanged, as the next line checks.
  EXPECT_EQ(hnrel_add(4, 5), -1);  // under another host
  EXPECT_EQ(rel(), R"({"3":[5,9],"4":[7]})");
  int host = 0;
  EXPECT_EQ(hnrel_host_of_nic(9, &host), 0);
  EXPECT_EQ(host, 3);
  EXPECT_EQ(hnrel_host_of_nic(99, &host), -1);
  EXPECT_EQ(hnrel_host_of_nic(9, nullptr), -1);
  EXPECT_EQ(hnrel_delete_by_nic(7), 0);  // the host's last NIC: the entry goes
  EXPECT_EQ(rel(), R"({"3":[5,9]})");
  EXPECT_EQ(hnrel_delete_by_nic(7), -1);
  EXPECT_EQ(hnrel_delete(4, 5), -1);
  EXPECT_EQ(hnrel_delete(3, 5), 0);
  EXPECT_EQ(hnrel_count(), 1);
  // Deleting (3,5) freed NIC 5, so another host may now take it.
  EXPECT_EQ(hnrel_add(8, 5), 0);  // free again
  EXPECT_EQ(hnrel_delete_by_host(3), 0);
  EXPECT_EQ(hnrel_delete_by_host(3), -1);
  EXPECT_EQ(hnrel_host_of_nic(9, &host), -1);
  EXPECT_EQ(rel(), R"({"8":[5]})");
  EXPECT_EQ(hnrel_delete_all(), 0);
  EXPECT_EQ(rel(), "{}");
  EXPECT_EQ(hnrel_count(), 0);
}

TEST_F(Rel, NicsOfHost) {
  // 300 NICs under one host. The 256-slot buffer receives the first 256 in insertion order and the
  // call returns how many it wrote. A null buffer, zero capacity or unknown host return 0.
  // hnrel_all_nics_of_host has no such cap.
  for (int i = 1; i <= 300; i++) ASSERT_EQ(hnrel_add(1, i), 0);
  std::vector<int> out(256);
  EXPECT_EQ(hnrel_nics_of_host(1, out.data(), 256), 256);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[255], 256);
  EXPECT_EQ(hnrel_nics_of_host(1, nullptr, 256), 0);
  EXPECT_EQ(hnrel_nics_of_host(1, out.data(), 0), 0);
  EXPECT_EQ(hnrel_nics_of_host(2, out.data(), 256), 0);
  EXPECT_EQ(hnrel_all_nics_of_host(1).size(), 300u);
}

TEST_F(Rel, Load) {
  struct Case {
    const char *json;
    int result;
    const char *rel;
  };
  // Keys are decimal host ids, so "03" is host 3 and its NIC is appended after 5 and 9. A NIC
  // repeated under one host is kept once. Non-digit, zero, empty or overflowing keys, NICs that
  // are zero, negative, strings, fractions or not in an array, a NIC under two hosts, and a
  // non-object root all fail.
  const Case cases[] = {
      {R"({"3":[5,9],"03":[4],"4":[7,7]})", 0, R"({"3":[5,9,4],"4":[7]})"},
      {R"({})", 0, "{}"},
      {R"({"3a":[5]})", -1, "{}"},
      {R"({"000":[5]})", -1, "{}"},
      {R"({"":[5]})", -1, "{}"},
      {R"({"3":[0]})", -1, "{}"},
      {R"({"3":[-1]})", -1, "{}"},
      {R"({"3":["5"]})", -1, "{}"},
      {R"({"3":[1.5]})", -1, "{}"},
      {R"({"3":5})", -1, "{}"},
      {R"({"3":[5],"4":[5]})", -1, "{}"},
      {R"({"99999999999":[5]})", -1, "{}"},
      {R"([1])", -1, "{}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    hnrel_release();
    hnrel_add(50, 50);  // loading appends: a violation empties all
    JsonPtr j(cJSON_Parse(c.json), cJSON_Delete);
    EXPECT_EQ(hnrel_load(j.get()), c.result);
    if (c.result == 0) hnrel_delete_by_host(50);
    EXPECT_EQ(rel(), c.rel);
  }
  EXPECT_EQ(hnrel_load(nullptr), -1);
}

}  // namespace
