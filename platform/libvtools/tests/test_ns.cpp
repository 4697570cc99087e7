// Tests that need a network namespace of their own (run by test_vtools_ns.py
// inside the namespace runner): generic netlink against the kernel, and the
// MQTT client against a real mosquitto broker on loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/genetlink.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vtools.h"

namespace {

TEST(Netlink, ResolvesTheControllerFamily) {
  vnlx_t *h = vnlx_new();
  ASSERT_NE(nullptr, h);
  EXPECT_GE(vnlx_fd(h), 0);
  EXPECT_NE(0u, vnlx_port(h));
  struct vnlx_family fam;
  ASSERT_EQ(0, vnlx_get_info(h, "nlctrl", &fam)) << strerror(errno);
  EXPECT_EQ(GENL_ID_CTRL, fam.id);
  EXPECT_STREQ("nlctrl", fam.name);
  EXPECT_EQ(GENL_ID_CTRL, vnlx_family_id(h));
  EXPECT_GE(fam.version, 1u);
  bool notify = false;
  for (unsigned i = 0; i < fam.n_groups; i++)
    if (strcmp(fam.groups[i].name, "notify") == 0) notify = fam.groups[i].id != 0;
  EXPECT_TRUE(notify);
  EXPECT_EQ(0, vnlx_join_group(h, 0x10));  // nlctrl's notify group

  errno = 0;
  EXPECT_EQ(-1, vnlx_get_info(h, "no-such-family", &fam));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, vnlx_get_info(h, "a-name-much-longer-than-sixteen", &fam));
  EXPECT_EQ(-1, vnlx_get_info(h, "", &fam));
  vnlx_free(h);
}

// Broker management.
const int kPort = 18830;

struct Broker {
  pid_t pid = -1;
  std::string conf = "/tmp/vtools-mosquitto.conf";
  Broker() {
    std::ofstream f(conf);
    f << "listener " << kPort << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n"
      << "persistence false\n";
  }
  void start() {
    pid = fork();
    if (pid == 0) {
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Broker() {
    stop();
    unlink(conf.c_str());
  }
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> msgs;
  std::thread::id cb_thread;
  bool wait_for(const std::string &payload, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (auto &m : msgs)
        if (m.second == payload) return true;
      return false;
    });
  }
  size_t count(const std::string &topic) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &m : msgs) n += m.first == topic;
    return n;
  }
};
Inbox g_inbox;

void on_msg(const char *topic, int topic_len, const char *payload, int payload_len) {
  std::lock_guard<std::mutex> g(g_inbox.mu);
  g_inbox.cb_thread = std::this_thread::get_id();
  g_inbox.msgs.emplace_back(std::string(topic, static_cast<size_t>(topic_len)),
                            std::string(payload ? payload : "", static_cast<size_t>(payload_len)));
  g_inbox.cv.notify_all();
}

int publish(const char *topic, const char *msg) {
  std::string port = std::to_string(kPort);
  const char *argv[] = {"mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-t", topic,
                        "-m", msg, nullptr};
  return v_exec_timeout(const_cast<char *const *>(argv), 5, nullptr, nullptr);
}

// Publishes until the message arrives (the subscription is made in the
// background after each connect).
bool publish_until_received(const char *topic, const char *msg, int seconds) {
  for (int i = 0; i < seconds * 4; i++) {
    publish(topic, msg);
    if (g_inbox.wait_for(msg, 250)) return true;
  }
  return false;
}

TEST(Mqtt, RefusesBadUrls) {
  const char *bad[] = {"tcp://127.0.0.1:1883", "mqtt://", "mqtt://host:0", "mqtt://host:65536",
                       "mqtt://host:12x", "mqtt://a:b:c", "mqtt://[::1", nullptr};
  for (int i = 0; bad[i]; i++) EXPECT_EQ(-1, mqtt_init(bad[i])) << bad[i];
  EXPECT_EQ(-1, mqtt_init(nullptr));
  const char *good[] = {"mqtt://127.0.0.1:1", "mqtt://[::1]:1", "mqtt://::1:1", "mqtt://localhost",
                        nullptr};
  for (int i = 0; good[i]; i++) {
    EXPECT_EQ(0, mqtt_init(good[i])) << good[i];
    mqtt_release();
  }
  EXPECT_EQ(-1, mqtt_subscribe("a", on_msg));  // no client
}

TEST(Mqtt, DeliversAndSurvivesABrokerRestart) {
  Broker broker;
  std::string url = "mqtt://127.0.0.1:" + std::to_string(kPort);
  // The client starts before the broker and keeps trying.
  ASSERT_EQ(0, mqtt_init(url.c_str()));
  EXPECT_EQ(-1, mqtt_init(url.c_str()));
  ASSERT_EQ(0, mqtt_subscribe("vtx/keel/dhcp", on_msg));
  ASSERT_EQ(0, mqtt_subscribe("t/#", on_msg));
  EXPECT_EQ(-1, mqtt_subscribe("bad/#/x", on_msg));
  broker.start();

  ASSERT_TRUE(publish_until_received("vtx/keel/dhcp", "[{\"m\":1}]", 10));
  EXPECT_NE(std::this_thread::get_id(), g_inbox.cb_thread);
  EXPECT_TRUE(publish_until_received("t/x/y", "wild", 5));

  broker.stop();
  broker.start();
  EXPECT_TRUE(publish_until_received("vtx/keel/dhcp", "after restart", 15));

  ASSERT_EQ(0, mqtt_unsubscribe("vtx/keel/dhcp"));
  EXPECT_EQ(-1, mqtt_unsubscribe("vtx/keel/dhcp"));
  size_t before = g_inbox.count("vtx/keel/dhcp");
  publish("vtx/keel/dhcp", "not wanted");
  ASSERT_TRUE(publish_until_received("t/z", "marker", 5));  // delivered in order
  EXPECT_EQ(before, g_inbox.count("vtx/keel/dhcp"));
  mqtt_release();
  EXPECT_EQ(-1, mqtt_subscribe("t/#", on_msg));
}

// Connects in progress (SYN_SENT) from this namespace to 10.9.0.2:1883.
int syn_sent_to_unreachable() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  int n = 0;
  while (std::getline(tcp, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
    // The address in the kernel's byte order as hex, then the port.
    if (strcmp(remote, "0200090A:075B") == 0 && state == 2) n++;
  }
  return n;
}

bool wait_for_syn_sent(int want, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (syn_sent_to_unreachable() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return syn_sent_to_unreachable() == want;
}

TEST(Mqtt, ReleaseDoesNotHangOnAnUnreachableBroker) {
  // SYNs to 10.9.0.2 leave by a veth whose other end answers nothing: a
  // connect there waits for minutes.
  ASSERT_EQ(0, system("ip link add vt-a type veth peer name vt-b && ip addr add 10.9.0.1/24 dev vt-a"
                      " && ip link set vt-a up && ip link set vt-b up"
                      " && ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:99 dev vt-a"));
  ASSERT_EQ(0, mqtt_init("mqtt://10.9.0.2:1883"));
  ASSERT_EQ(0, mqtt_subscribe("a/b", on_msg));
  ASSERT_TRUE(wait_for_syn_sent(1, 10000)) << "the client never started its connect";
  auto t0 = std::chrono::steady_clock::now();
  mqtt_release();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 2.5);  // the connect was given its 3 s
  // Release gave up on it: the connect is still in progress after release
  // returned (a release that waited for the connect's end would return only
  // once the kernel had given up and closed it).
  EXPECT_EQ(1, syn_sent_to_unreachable());
  // A new client can start at once.
  EXPECT_EQ(0, mqtt_init("mqtt://127.0.0.1:1"));
  mqtt_release();
  EXPECT_EQ(0, system("ip link del vt-a"));
}

}  // namespace
