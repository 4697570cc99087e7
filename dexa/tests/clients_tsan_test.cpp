// The client store under several writers and readers at once; built with
// ThreadSanitizer, which fails the run on any unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.h"
#include "clients/host_nic_relation.h"
#include "utils/conf.h"

namespace {

nic_record *obs(int thread, int i) {
  char text[256];
  // Each writer revisits its own few devices with changing addresses and
  // names, so matches, replacements and host merges all happen.
  snprintf(text, sizeof text,
           R"({"status":1,"mac":"02:%02x:00:00:00:%02x","ip":"10.%d.0.%d","hn":["dev-%d-%d"],)"
           R"("devtype":["%s"],"ports":[%d]})",
           thread, i % 16, thread, i % 7 + 1, thread, i % 5, i % 3 ? "iPhone" : "PC", 80 + i % 4);
  nic_record *r = nic_record_new();
  // The new record's own attrs are freed before the parsed text replaces them.
  cJSON_Delete(r->attrs);
  r->attrs = cJSON_Parse(text);
  return r;
}

TEST(StoreThreads, WritersAndDumper) {
  config_set_defaults();
  config_get()->nics_expired_time = 1;
  ASSERT_EQ(clients_init(), 0);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerWriter; i++) EXPECT_EQ(_cli_data_add(obs(t, i)), 0);
    });
  }
  std::thread dumper([&done] {
    int dumps = 0;
    // The `dumps == 0` test makes the dumper finish at least one pass, even if every writer is
    // already done.
    while (!done.load() || dumps == 0) {
      char *buf = nullptr;
      size_t len = 0;
      // All three targets are dumped into a throwaway memory buffer, so only their return codes
      // and any races count.
      FILE *f = open_memstream(&buf, &len);
      ASSERT_NE(f, nullptr);
      for (int target : {CLI_TARGET_HOSTS, CLI_TARGET_NICS, CLI_TARGET_REL})
        EXPECT_EQ(clients_data_dump(target, f), 0);
      fclose(f);
      free(buf);
      int count = 0;
      clients_data_iterate(
          CLI_TARGET_HOSTS, [](void *, void *arg) { return ++*static_cast<int *>(arg), 0; },
          &count);
      EXPECT_GE(clients_data_get_length(CLI_TARGET_NICS), 0);
      dumps++;
    }
  });
  std::thread expirer([&done] {
    while (!done.load()) {
      _cli_expire_routine_fn(nullptr);
      std::this_thread::yield();
    }
  });
  for (std::thread &w : writers) w.join();
  // `done` is set only after all writers have joined.
  done = true;
  dumper.join();
  expirer.join();
  {
    clients_ctx *c = clients_ctx_get();
    // The stored counters must equal the live table sizes once the threads have stopped.
    std::shared_lock<std::shared_mutex> lock(c->lock);
    EXPECT_EQ(c->nc, nics_count());
    EXPECT_EQ(c->hc, hosts_count());
    // Each writer uses at most 16 distinct MACs, so 4 writers can make at most 64 NICs.
    EXPECT_LE(nics_count(), kWriters * 16);
  }
  clients_deinit();
}

}  // namespace
