// The process's MQTT client: one libmosquitto client driven by a thread of
// our own, which reconnects and subscribes again after every connect.
#include "vmqtt.h"
#include "internal.h"
#include "vlog.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared between the API calls and the thread running run. mu covers subs and connected; end_mu
// with end_cv covers ended and orphaned.
struct Client {
  std::mutex mu;  // guards subs and connected
  // Maps each topic filter to one callback; subscribing the same filter again replaces its
  // callback.
  std::map<std::string, mqtt_msg_cb_t> subs;
  bool connected = false;
  struct mosquitto *mosq = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  // The end of the thread: release waits for it a while, then leaves the
  // client to the thread (a connect to an unreachable host can take minutes).
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool ended = false;
  bool orphaned = false;
  // True while on_message runs callbacks, so mqtt_release never gives up on the thread in the
  // middle of one.
  std::atomic<bool> in_callback{false};
  std::string host;
  int port = 1883;
};

std::mutex g_life;  // serialises init and release
// The single client. mqtt_init refuses to make a second one until mqtt_release clears this.
Client *g_client = nullptr;

// Parses "mqtt://host:port"; IPv6 hosts are written in brackets.
bool parse_url(const char *url, std::string &host, int &port) {
  static const char kScheme[] = "mqtt://";
  if (!url || strncmp(url, kScheme, sizeof kScheme - 1) != 0) return false;
  std::string rest(url + sizeof kScheme - 1);
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
    // An IPv6 address written without brackets: the last colon ends it.
    struct in6_addr a6;
    if (host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      return false;
  }
  if (host.empty() || host.find('/') != std::string::npos) return false;
  port = 1883;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = std::stoi(port_text);
    if (port < 1 || port > 65535) return false;
  } else if (rest.size() && rest.back() == ':') {
    return false;
  }
  return true;
}

// Runs on the client thread after each connect. The topics are copied under mu and subscribed
// outside it, so no mosquitto call runs with mu held. A failed connect (rc not 0) changes nothing.
void on_connect(struct mosquitto *mosq, void *obj, int rc) {
  Client *c = static_cast<Client *>(obj);
  if (rc != 0) return;
  std::vector<std::string> topics;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->connected = true;
    for (const auto &s : c->subs) topics.push_back(s.first);
  }
  for (const auto &t : topics) mosquitto_subscribe(mosq, nullptr, t.c_str(), 0);
  _VTX_log(VTX_LOG_INFO, __FILE__, __func__, __LINE__, "MQTT connected to %s:%d\n",
           c->host.c_str(), c->port);
}

void on_disconnect(struct mosquitto *, void *obj, int) {
  Client *c = static_cast<Client *>(obj);
  std::lock_guard<std::mutex> g(c->mu);
  c->connected = false;
}

// Matches the topic against every stored filter and collects the callbacks for the matches. It
// then calls them outside mu, so no callback runs with mu held.
void on_message(struct mosquitto *, void *obj, const struct mosquitto_message *m) {
  Client *c = static_cast<Client *>(obj);
  if (!m || !m->topic || m->payloadlen < 0) return;
  std::vector<mqtt_msg_cb_t> cbs;
  {
    std::lock_guard<std::mutex> g(c->mu);
    for (const auto &s : c->subs) {
      bool match = false;
      if (mosquitto_topic_matches_sub(s.first.c_str(), m->topic, &match) == MOSQ_ERR_SUCCESS &&
          match)
        cbs.push_back(s.second);
    }
    // Set under the lock that release takes to clear the topics.
    if (!cbs.empty()) c->in_callback.store(true);
  }
  size_t tlen = strlen(m->topic);
  // Topics longer than 65535 bytes are dropped without any callback being called.
  if (tlen > 65535) {
    c->in_callback.store(false);
    return;
  }
  for (mqtt_msg_cb_t cb : cbs)
    cb(m->topic, static_cast<int>(tlen), static_cast<const char *>(m->payload),
       m->payloadlen);
  c->in_callback.store(false);
}

// mosquitto_loop handles traffic in 100 ms slices until stop is set. On any error the client is
// marked disconnected and a new attempt is made at most once a second. mosquitto_connect is used
// until one succeeds, and mosquitto_reconnect after that.
void run_loop(Client *c) {
  bool ever = false;
  uint64_t next_try = 0;
  while (!c->stop.load()) {
    int rc = mosquitto_loop(c->mosq, 100, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->connected = false;
    }
    uint64_t now = vt::now_ms();
    if (now < next_try) {
      usleep(100 * 1000);
      continue;
    }
    next_try = now + 1000;
    rc = ever ? mosquitto_reconnect(c->mosq)
              : mosquitto_connect(c->mosq, c->host.c_str(), c->port, 30);
    if (rc == MOSQ_ERR_SUCCESS) ever = true;
  }
}

// When the loop ends, sets ended for mqtt_release. If mqtt_release already gave up waiting, this
// thread owns the client and destroys it.
void run(Client *c) {
  run_loop(c);
  bool orphaned;
  {
    std::lock_guard<std::mutex> g(c->end_mu);
    c->ended = true;
    orphaned = c->orphaned;
    c->end_cv.notify_all();
  }
  if (orphaned) {
    mosquitto_destroy(c->mosq);
    delete c;
  }
}

}  // namespace

// Parses the URL, creates the one client with a clean session and the Client as callback data,
// then starts its thread. Returns 0, or -1 on a bad URL, an existing client or any failure;
// anything already made is freed before returning.
extern "C" int mqtt_init(const char *url) {
  if (vt::should_fail("mqtt_init")) return -1;
  std::string host;
  int port;
  if (!parse_url(url, host, port)) {
    _VTX_log(VTX_LOG_ERR, __FILE__, __func__, __LINE__, "Invalid MQTT URL\n");
    return -1;
  }
  std::lock_guard<std::mutex> life(g_life);
  if (g_client) return -1;
  static std::once_flag lib_once;
  // mosquitto_lib_init runs once per process, and mqtt_release never undoes it.
  std::call_once(lib_once, [] { mosquitto_lib_init(); });
  auto *c = new (std::nothrow) Client;
  if (!c) return -1;
  c->host = host;
  c->port = port;
  c->mosq = mosquitto_new(nullptr, true, c);
  if (!c->mosq) {
    delete c;
    return -1;
  }
  // Threaded mode is set because other threads call subscribe and publish while run drives the
  // loop.
  mosquitto_threaded_set(c->mosq, true);
  mosquitto_connect_callback_set(c->mosq, on_connect);
  mosquitto_disconnect_callback_set(c->mosq, on_disconnect);
  mosquitto_message_callback_set(c->mosq, on_message);
  try {
    c->thread = std::thread(run, c);
  } catch (...) {
    mosquitto_destroy(c->mosq);
    delete c;
    return -1;
  }
  g_client = c;
  return 0;
}

// Stores the callback first, then subscribes at QoS 0 only when connected. on_connect subscribes
// every stored filter after each connect, so a filter stored while offline still takes effect.
// Invalid filters are rejected by mosquitto_sub_topic_check.
extern "C" int mqtt_subscribe(const char *topic, mqtt_msg_cb_t cb) {
  if (!topic || !cb || vt::should_fail("mqtt_subscribe") || mosquitto_sub_topic_check(topic) != MOSQ_ERR_SUCCESS) return -1;
  std::lock_guard<std::mutex> life(g_life);
  Client *c = g_client;
  if (!c) return -1;
  bool connected;
  {
    std::lock_guard<std::mutex> g(c->mu);
    try {
      c->subs[topic] = cb;
    } catch (...) {
      return -1;
    }
    connected = c->connected;
  }
  // Not connected: the next connect subscribes.
  if (connected) mosquitto_subscribe(c->mosq, nullptr, topic, 0);
  return 0;
}

// Returns -1 for a topic never subscribed; the string must match the stored filter exactly.
extern "C" int mqtt_unsubscribe(const char *topic) {
  if (!topic) return -1;
  std::lock_guard<std::mutex> life(g_life);
  Client *c = g_client;
  if (!c) return -1;
  bool connected;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->subs.erase(topic) == 0) return -1;
    connected = c->connected;
  }
  if (connected) mosquitto_unsubscribe(c->mosq, nullptr, topic);
  return 0;
}

// Publishes at QoS 0 without retain. g_life is held, so mqtt_release cannot destroy the client
// during the call.
extern "C" int mqtt_publish(const char *topic, const void *payload, int payload_len) {
  if (!topic || payload_len < 0 || (payload_len > 0 && !payload)) return -1;
  std::lock_guard<std::mutex> life(g_life);
  Client *c = g_client;
  if (!c) return -1;
  return mosquitto_publish(c->mosq, nullptr, topic, payload_len, payload, 0, false) ==
                 MOSQ_ERR_SUCCESS
             ? 0
             : -1;
}

// Clears g_client first so other API calls fail from then on, and empties subs so no further
// callback starts. It then stops and disconnects the client and waits for the thread.
extern "C" void mqtt_release(void) {
  Client *c;
  {
    std::lock_guard<std::mutex> life(g_life);
    c = g_client;
    g_client = nullptr;
  }
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->subs.clear();  // no callback from now on
  }
  c->stop.store(true);
  mosquitto_disconnect(c->mosq);
  // A running callback is always waited for; a connect in progress for 3 s.
  bool ended;
  {
    std::unique_lock<std::mutex> lk(c->end_mu);
    uint64_t give_up = vt::now_ms() + 3000;
    for (;;) {
      // Checks every 100 ms; after 3000 ms it gives up only if no callback is running.
      ended = c->end_cv.wait_for(lk, std::chrono::milliseconds(100), [c] { return c->ended; });
      if (ended || (vt::now_ms() >= give_up && !c->in_callback.load())) break;
    }
    if (!ended) c->orphaned = true;
  }
  if (!ended) {
    c->thread.detach();  // the thread frees the client when its connect returns
    return;
  }
  // The thread has ended, so the join returns at once and this side frees the client.
  c->thread.join();
  mosquitto_destroy(c->mosq);
  delete c;
}
