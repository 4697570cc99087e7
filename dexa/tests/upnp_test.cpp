// The UPnP control point without the network: location URLs, description
// documents, the device table fed with discovery events (descriptions from
// a fixture in place of the download), expiry and the devices view; and the
// UPnP handler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/clients.h"
#include "data_handler/data_handler.h"
#include "data_provider/keel_dp.h"
#include "data_provider/lan_known.h"
#include "data_provider/origin.h"
#include "data_provider/sender.h"
#include "data_provider/ssdp.h"
#include "data_provider/upnp_desc.h"
#include "utils/clock.h"
#include "data_provider/upnp_dp.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "test_util.h"

namespace {

TEST(Ssdp, MessageTable) {
  struct Case {
    const char *what;
    std::string msg;
    int result;
    int kind;
    const char *location;
    int max_age;
  };
  const std::string big(SSDP_DGRAM_MAX + 1, 'x');
  const Case cases[] = {
      {"answer", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                 "LOCATION: http://10.0.0.2:80/d.xml\r\nST: upnp:rootdevice\r\n\r\n",
       0, UPNP_EV_RESULT, "http://10.0.0.2:80/d.xml", 1800},
      {"lower-case names, spaces, bare line feeds",
       "HTTP/1.0 200 OK\nlocation:   http://x:1/a  \ncache-control: no-cache, MAX-AGE = 60\n\n",
       0, UPNP_EV_RESULT, "http://x:1/a", 60},
      {"alive", "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n"
                "LOCATION: http://10.0.0.3:1/a\r\nCACHE-CONTROL: max-age=30\r\n\r\n",
       0, UPNP_EV_ALIVE, "http://10.0.0.3:1/a", 30},
      {"byebye without location", "NOTIFY * HTTP/1.1\r\nNTS: ssdp:byebye\r\n\r\n", 0,
       UPNP_EV_BYEBYE, "", 0},
      {"no max-age", "HTTP/1.1 200 OK\r\nLOCATION: http://a:1/b\r\n\r\n", 0,
       UPNP_EV_RESULT, "http://a:1/b", 0},
      {"max-age of ten digits", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1234567890\r\n\r\n",
       0, UPNP_EV_RESULT, "", 0},
      {"max-age without a number", "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=\r\n", 0,
       UPNP_EV_RESULT, "", 0},
      {"cut after the status line", "HTTP/1.1 200", 0, UPNP_EV_RESULT, "", 0},
      {"another control point's search",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\n\r\n", -1, 0, "", 0},
      {"error answer", "HTTP/1.1 404 Not Found\r\nLOCATION: http://a:1/b\r\n\r\n", -1, 0,
       "", 0},
      {"short status line", "HTTP/1.1 20", -1, 0, "", 0},
      {"notification of another kind", "NOTIFY * HTTP/1.1\r\nNTS: ssdp:update\r\n\r\n", -1,
       0, "", 0},
      {"two locations", "HTTP/1.1 200 OK\r\nLOCATION: http://a:1/b\r\nLOCATION: http://c:1/d\r\n",
       -1, 0, "", 0},
      {"NUL byte", std::string("HTTP/1.1 200 OK\r\nLOCATION: http://a:1/b\0x\r\n", 40), -1, 0,
       "", 0},
      {"oversized", "HTTP/1.1 200 OK\r\n" + big, -1, 0, "", 0},
      {"empty", "", -1, 0, "", 0},
  };
  for (const Case &c : cases) {
    ssdp_msg m;
    ASSERT_EQ(ssdp_parse(c.msg.data(), c.msg.size(), &m), c.result) << c.what;
    if (c.result != 0) continue;
    EXPECT_EQ(m.kind, c.kind) << c.what;
    EXPECT_EQ(m.location, c.location) << c.what;
    EXPECT_EQ(m.max_age, c.max_age) << c.what;
  }
  EXPECT_EQ(ssdp_search_text(AF_INET, 5),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 5\r\nST: ssdp:all\r\n\r\n");
  EXPECT_NE(ssdp_search_text(AF_INET6, 2).find("HOST: [FF02::C]:1900\r\n"), std::string::npos);
}

TEST(UpnpLocation, Table) {
  struct Case {
    const char *url;
    int result;
    uint16_t family;
    const char *addr;  // text form, for families 4 and 6
    uint16_t port;
  };
  const Case cases[] = {
      {"http://192.168.1.20:49152/desc.xml", 0, UPNP_ADDR_V4, "192.168.1.20", 49152},
      {"http://[fe80::1]:49152/rootDesc.xml", 0, UPNP_ADDR_V6, "fe80::1", 49152},
      {"http://[2001:db8::20]:8200/x", 0, UPNP_ADDR_V6, "2001:db8::20", 8200},
      {"http://media-server.example.lan:8200/rootDesc.xml", 0, UPNP_ADDR_NONE, nullptr, 8200},
      {"http://192.168.1.20:1/", 0, UPNP_ADDR_V4, "192.168.1.20", 1},
      {"http://192.168.1.20:65535/", 0, UPNP_ADDR_V4, "192.168.1.20", 65535},
      // An address in every spelling the download's parser takes is read
      // as the address it is.
      {"http://172818732:80/d", 0, UPNP_ADDR_V4, "10.77.1.44", 80},           // decimal
      {"http://012.0115.01.054:80/o", 0, UPNP_ADDR_V4, "10.77.1.44", 80},     // octal
      {"http://0x0a.0x4d.0x1.0x2c:80/h", 0, UPNP_ADDR_V4, "10.77.1.44", 80},  // hex
      {"http://0X0A4D012C:80/H", 0, UPNP_ADDR_V4, "10.77.1.44", 80},          // upper-case hex
      {"http://10.77.300:80/s", 0, UPNP_ADDR_V4, "10.77.1.44", 80},           // short form
      {"http://10.1:80/s", 0, UPNP_ADDR_V4, "10.0.0.1", 80},
      {"http://10.77.1.44.:80/t", 0, UPNP_ADDR_V4, "10.77.1.44", 80},         // trailing dot
      {"http://10.77.1.%34%34:80/p", 0, UPNP_ADDR_V4, "10.77.1.44", 80},      // escaped
      {"HTTP://10.77.1.44:080/u", 0, UPNP_ADDR_V4, "10.77.1.44", 80},
      {"http://[::ffff:10.77.1.44]:80/m", 0, UPNP_ADDR_V4, "10.77.1.44", 80},
      {"http://[FE80::0001]:80/x", 0, UPNP_ADDR_V6, "fe80::1", 80},
      {"http://[fe80::1%25lo]:80/x", 0, UPNP_ADDR_V6, "fe80::1", 80},
      {"http://10.77.1.44:80/a@b", 0, UPNP_ADDR_V4, "10.77.1.44", 80},        // '@' in the path
      // User information, which names one host to a reader and another to
      // the transfer, in every form.
      {"http://10.77.1.44@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://10.77.1.44:8099@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://a:b@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://:@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://10.77.1.44\\@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://10.77.1.44%40x@10.77.1.99:8099/evil.xml", -1, 0, nullptr, 0},
      {"http://x@[fe80::1]:8099/evil.xml", -1, 0, nullptr, 0},
      // Plain HTTP only.
      {"https://192.168.1.20:443/desc.xml", -1, 0, nullptr, 0},
      {"ftp://192.168.1.20:21/desc.xml", -1, 0, nullptr, 0},
      {"http:/192.168.1.20:80/desc.xml", -1, 0, nullptr, 0},
      {"http:192.168.1.20:80/desc.xml", -1, 0, nullptr, 0},
      // Ports outside 1..65535 are refused, not wrapped or zeroed.
      {"http://192.168.1.20:99999/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:65536/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:0/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:1234567/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:12a/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:/desc.xml", -1, 0, nullptr, 0},
      {"http://192.168.1.20:80", -1, 0, nullptr, 0},       // no path
      {"http://192.168.1.20:80?x=/y", -1, 0, nullptr, 0},  // no path
      {"http://192.168.1.20:80#/y", -1, 0, nullptr, 0},    // no path
      {"http://192.168.1.20/desc.xml", -1, 0, nullptr, 0},  // no port
      {"192.168.1.20:80/desc.xml", -1, 0, nullptr, 0},      // no scheme
      {"http://printer:80/desc.xml", -1, 0, nullptr, 0},    // short name, no literal
      {"http://1.2.3.4.5:80/desc.xml", -1, 0, nullptr, 0},
      {"http://4294967296:80/desc.xml", -1, 0, nullptr, 0},
      {"http://[fe80::1:80/x", -1, 0, nullptr, 0},
      {"http://[not-v6]:80/x", -1, 0, nullptr, 0},
      {"http://[fe80::1]/x", -1, 0, nullptr, 0},
      {"http://[fe80::1%25nosuchif9]:80/x", -1, 0, nullptr, 0},  // a zone naming nothing
      {"http://host/a:80/x", -1, 0, nullptr, 0},
      {"http://192.168.1.20 :80/x", -1, 0, nullptr, 0},
      {"http://192.168.1.20:80/a b", -1, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    upnp_location loc;
    ASSERT_EQ(upnp_location_parse(c.url, &loc), c.result) << c.url;
    if (c.result != 0) continue;
    EXPECT_EQ(loc.family, c.family) << c.url;
    EXPECT_EQ(loc.port, c.port) << c.url;
    if (c.addr != nullptr) {
      char text[64];
      inet_ntop(c.family == UPNP_ADDR_V4 ? AF_INET : AF_INET6, loc.addr, text, sizeof text);
      EXPECT_STREQ(text, c.addr) << c.url;
    }
  }
  upnp_location loc;
  ASSERT_EQ(upnp_location_parse("http://[fe80::1%25lo]:80/x", &loc), 0);
  EXPECT_EQ(loc.scope, if_nametoindex("lo"));
}

sockaddr_in6 from6(const char *ip, uint32_t scope) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  a.sin6_scope_id = scope;
  return a;
}

// Whether a location is the answering device's own, for every spelling of
// its address and of another host's.
TEST(UpnpLocation, ResponderOwnsTheAddress) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.1.44", &v4.sin_addr);
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const sockaddr_in6 ll = from6("fe80::1", lo);
  const sockaddr_in6 ll_other = from6("fe80::1", lo + 1000);
  const sockaddr_in6 mapped = from6("::ffff:10.77.1.44", 0);
  const sockaddr_in6 global = from6("2001:db8::44", 0);
  const auto *r4 = reinterpret_cast<const sockaddr *>(&v4);
  const auto *rll = reinterpret_cast<const sockaddr *>(&ll);
  const auto *rll2 = reinterpret_cast<const sockaddr *>(&ll_other);
  const auto *rmap = reinterpret_cast<const sockaddr *>(&mapped);
  const auto *rg = reinterpret_cast<const sockaddr *>(&global);
  const std::string lo_num = std::to_string(lo);
  struct Case {
    std::string url;
    const sockaddr *responder;
    bool owned;
  };
  const Case cases[] = {
      {"http://10.77.1.44:8099/d.xml", r4, true},
      {"http://172818732:8099/d.xml", r4, true},
      {"http://012.0115.01.054:8099/d.xml", r4, true},
      {"http://0x0A.0x4D.0x01.0x2C:8099/d.xml", r4, true},
      {"http://10.77.300:8099/d.xml", r4, true},
      {"http://10.77.1.44.:8099/d.xml", r4, true},
      {"http://[::ffff:10.77.1.44]:8099/d.xml", r4, true},
      {"http://10.77.1.44:8099/d.xml", rmap, true},
      {"http://a-name-that-is-long.home.arpa:8099/d.xml", r4, true},
      {"http://10.77.1.99:8099/d.xml", r4, false},
      {"http://172818787:8099/d.xml", r4, false},
      {"http://012.0115.01.0143:8099/d.xml", r4, false},
      {"http://0x0a4d0163:8099/d.xml", r4, false},
      {"http://10.77.355:8099/d.xml", r4, false},
      {"http://10.77.1.99.:8099/d.xml", r4, false},
      {"http://10.77.1.%39%39:8099/d.xml", r4, false},
      {"http://[::ffff:10.77.1.99]:8099/d.xml", r4, false},
      {"http://[2001:db8::44]:8099/d.xml", r4, false},
      {"http://[2001:db8::44]:8099/d.xml", rg, true},
      {"http://[2001:DB8:0:0::44]:8099/d.xml", rg, true},
      {"http://[2001:db8::99]:8099/d.xml", rg, false},
      {"http://[2001:db8::44%25lo]:8099/d.xml", rg, false},
      {"http://10.77.1.44:8099/d.xml", rg, false},
      {"http://[fe80::1]:8099/d.xml", rll, true},
      {"http://[fe80::1%25lo]:8099/d.xml", rll, true},
      {"http://[fe80::1%25" + lo_num + "]:8099/d.xml", rll, true},
      {"http://[fe80::1%25lo]:8099/d.xml", rll2, false},
      {"http://[fe80::2]:8099/d.xml", rll, false},
      {"http://[fe80::1]:8099/d.xml", nullptr, false},
  };
  for (const Case &c : cases) {
    upnp_location loc;
    ASSERT_EQ(upnp_location_parse(c.url.c_str(), &loc), 0) << c.url;
    EXPECT_EQ(upnp_location_is_from(loc, c.responder), c.owned) << c.url;
  }
}

// A small HTTP server on one loopback address: answers every request with a
// description and records what it was asked.
class LoopbackServer {
 public:
  // port 0: one the system picks.
  LoopbackServer(const char *ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = from_ip(ip, port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t al = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &al);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The request lines received so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static sockaddr_in from_ip(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      while (req.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 2000) > 0) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string body = "<root><device><friendlyName>served</friendlyName></device></root>";
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      if (write(c, answer.data(), answer.size()) < 0) {
        // The client has gone; nothing to tell it.
      }
      close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The download against two real servers on one port, the answering device
// on 127.0.0.2 and another host on 127.0.0.3: every spelling of the
// device's own address is fetched from it, every location that names the
// other host, however spelled, reaches no server at all, and a name is
// fetched from the device whatever it would resolve to.
TEST(UpnpFetch, OnlyFromTheAnsweringDevice) {
  sender_trust_loopback(true);
  struct untrust {
    ~untrust() { sender_trust_loopback(false); }
  } at_end;
  LoopbackServer device("127.0.0.2", 0);
  ASSERT_TRUE(device.ok());
  LoopbackServer other("127.0.0.3", device.port());
  ASSERT_TRUE(other.ok());
  sockaddr_in responder{};
  responder.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &responder.sin_addr);
  const std::string port = std::to_string(device.port());
  const std::vector<std::string> own = {
      "http://127.0.0.2:" + port + "/plain.xml",
      "http://2130706434:" + port + "/decimal.xml",
      "http://0177.0.0.02:" + port + "/octal.xml",
      "http://0X7F.0x0.0x0.0x2:" + port + "/hex.xml",
      "http://127.2:" + port + "/short.xml",
      "http://127.0.0.2.:" + port + "/dot.xml",
      "HTTP://127.0.0.%32:" + port + "/escaped.xml",
      "http://[::ffff:127.0.0.2]:" + port + "/mapped.xml",
      "http://localhost.localdomain.test:" + port + "/name.xml",
  };
  const std::vector<std::string> foreign = {
      "http://127.0.0.2@127.0.0.3:" + port + "/user.xml",
      "http://127.0.0.2:" + port + "@127.0.0.3:" + port + "/userport.xml",
      "http://@127.0.0.3:" + port + "/empty-user.xml",
      "http://127.0.0.2\\@127.0.0.3:" + port + "/backslash.xml",
      "http://127.0.0.3:" + port + "/plain.xml",
      "http://2130706435:" + port + "/decimal.xml",
      "http://0177.0.0.03:" + port + "/octal.xml",
      "http://0x7f000003:" + port + "/hex.xml",
      "http://127.3:" + port + "/short.xml",
      "http://127.0.0.3.:" + port + "/dot.xml",
      "http://127.0.0.%33:" + port + "/escaped.xml",
      "http://[::ffff:127.0.0.3]:" + port + "/mapped.xml",
      "https://127.0.0.2:" + port + "/tls.xml",
  };
  const auto *r = reinterpret_cast<const sockaddr *>(&responder);
  for (const std::string &url : own) {
    std::string body;
    EXPECT_EQ(upnp_desc_fetch(url.c_str(), r, &body), 0) << url;
    EXPECT_NE(body.find("served"), std::string::npos) << url;
  }
  for (const std::string &url : foreign) {
    std::string body;
    EXPECT_EQ(upnp_desc_fetch(url.c_str(), r, &body), -1) << url;
  }
  EXPECT_EQ(other.requests(), std::vector<std::string>{});
  std::vector<std::string> want;
  for (const std::string &url : own)
    want.push_back("GET " + url.substr(url.rfind('/')) + " HTTP/1.1");
  EXPECT_EQ(device.requests(), want);
}

// A responder on the router itself (the loopback here) is never asked,
// whatever the location says: no request reaches its listener.
TEST(UpnpFetch, NeverFromTheRouterItself) {
  LoopbackServer device("127.0.0.2", 0);
  ASSERT_TRUE(device.ok());
  const std::string port = std::to_string(device.port());
  for (const char *from : {"127.0.0.2", "::ffff:127.0.0.2"}) {
    sockaddr_storage ss{};
    if (strchr(from, ':') != nullptr) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, from, &a->sin6_addr);
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, from, &a->sin_addr);
    }
    std::string body;
    EXPECT_EQ(upnp_desc_fetch(("http://127.0.0.2:" + port + "/plain.xml").c_str(),
                              reinterpret_cast<sockaddr *>(&ss), &body),
              -1)
        << from;
  }
  EXPECT_EQ(device.requests(), std::vector<std::string>{});
}

TEST(Sender, Refusals) {
  struct Case {
    const char *addr;
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.1.2.3", true},          {"127.0.0.1", true},
      {"127.0.0.2", true},        {"224.0.0.251", true},      {"239.255.255.250", true},
      {"255.255.255.255", true},  {"::", true},               {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.9", true},  {"::10.0.0.9", true},
      {"ff02::c", true},          {"10.0.0.9", false},        {"192.168.1.20", false},
      {"169.254.1.1", false},     {"2001:db8::9", false},     {"fe80::9", false},
      {"fd00::9", false},
  };
  for (const Case &c : cases) {
    sockaddr_storage ss{};
    if (strchr(c.addr, ':') != nullptr) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a->sin6_addr), 1) << c.addr;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.addr, &a->sin_addr), 1) << c.addr;
    }
    EXPECT_EQ(sender_refusal(reinterpret_cast<sockaddr *>(&ss)) != nullptr, c.refused) << c.addr;
  }
  // Every address of this host's interfaces is the router's own.
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int own = 0;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr ||
        (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    EXPECT_NE(sender_refusal(i->ifa_addr), nullptr);
    own++;
  }
  freeifaddrs(list);
  EXPECT_GT(own, 0);
}

const char kDesc[] = R"(<?xml version="1.0"?>
<!-- a comment -->
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>1</minor><extra><major>7</major></extra></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
    <friendlyName>Living Room: Media &amp; more</friendlyName>
    <manufacturer>Acme &#x263A;</manufacturer>
    <modelName attr="a>b">Box 3000</modelName>
    <UDN>uuid:1234</UDN>
    <deviceList><device><friendlyName>Embedded</friendlyName>
      <manufacturer>Inner</manufacturer></device></deviceList>
  </device>
</root>)";

TEST(UpnpDesc, Walk) {
  upnp_desc d{};
  ASSERT_EQ(upnp_desc_parse(kDesc, sizeof kDesc - 1, &d), 0);
  EXPECT_EQ(d.spec_version, 0x11);
  EXPECT_STREQ(d.friendly_name, "Living Room: Media & more");
  EXPECT_STREQ(d.manufacturer, "Acme \xE2\x98\xBA");
  EXPECT_STREQ(d.model_name, "Box 3000");
  EXPECT_STREQ(d.udn, "uuid:1234");
}

TEST(UpnpDesc, Table) {
  struct Case {
    const char *what;
    std::string doc;
    int result;
    const char *friendly;
    uint8_t version;
  };
  const std::string long_name(400, 'n');
  std::string deep;
  for (int i = 0; i < 70; i++) deep += "<a>";
  for (int i = 0; i < 70; i++) deep += "</a>";
  std::string ok_deep = "<root>";
  for (int i = 0; i < 60; i++) ok_deep += "<a>";
  ok_deep += "<friendlyName>deep</friendlyName>";
  for (int i = 0; i < 60; i++) ok_deep += "</a>";
  ok_deep += "</root>";
  const Case cases[] = {
      {"only embedded", "<root><device><deviceList><device><friendlyName>E</friendlyName>"
                        "</device></deviceList></device></root>", 0, "", 0},
      {"major 0", "<root><specVersion><major>0</major><minor>9</minor></specVersion></root>", 0,
       "", 0x90},
      {"later wins", "<root><friendlyName>A</friendlyName><x><friendlyName>B</friendlyName></x>"
                     "</root>", 0, "B", 0},
      {"child first", "<root><friendlyName><b/>text</friendlyName></root>", 0, "", 0},
      {"empty element", "<root><friendlyName/></root>", 0, "", 0},
      {"cut to 255", "<root><friendlyName>" + long_name + "</friendlyName></root>", 0,
       nullptr, 0},
      {"outside root", "<other><friendlyName>X</friendlyName></other>", 0, "", 0},
      {"root nested", "<a><root><friendlyName>In</friendlyName></root></a>", 0, "In", 0},
      {"nesting within the bound", ok_deep, 0, "deep", 0},
      {"nesting past the bound", deep, -1, "", 0},
      {"mismatched", "<root><a></b></root>", -1, "", 0},
      {"unclosed", "<root><friendlyName>x</friendlyName>", -1, "", 0},
      {"cut tag", "<root><friendlyName", -1, "", 0},
      {"unknown entity", "<root><friendlyName>&nope;</friendlyName></root>", -1, "", 0},
      {"NUL character reference", "<root><friendlyName>&#0;</friendlyName></root>", -1, "", 0},
      {"NUL byte", std::string("<root>\0</root>", 14), -1, "", 0},
      {"cut comment", "<root><!-- x", -1, "", 0},
      {"no document", "", 0, "", 0},
  };
  for (const Case &c : cases) {
    upnp_desc d{};
    ASSERT_EQ(upnp_desc_parse(c.doc.data(), c.doc.size(), &d), c.result) << c.what;
    if (c.friendly != nullptr) EXPECT_STREQ(d.friendly_name, c.friendly) << c.what;
    else EXPECT_EQ(std::string(d.friendly_name), long_name.substr(0, 255)) << c.what;
    EXPECT_EQ(d.spec_version, c.version) << c.what;
  }
}

// --- The device table -----------------------------------------------------

std::map<std::string, std::string> g_docs;
std::vector<std::string> g_fetched;

int fake_fetch(const char *url, const struct sockaddr *, std::string *body) {
  g_fetched.push_back(url);
  auto it = g_docs.find(url);
  if (it == g_docs.end()) return -1;
  *body = it->second;
  return 0;
}

// The address of a device of its own: the pair of the address and a MAC
// made from it is learnt as from a received frame.
sockaddr_in from(const char *ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  const auto *b = reinterpret_cast<const uint8_t *>(&a.sin_addr);
  const uint8_t mac[6] = {0x02, 0x00, b[0], b[1], b[2], b[3]};
  origin_learn(AF_INET, b, mac);
  return a;
}

std::string doc(const char *name, const char *vendor, const char *model) {
  return std::string("<root><specVersion><major>1</major><minor>0</minor></specVersion><device>"
                     "<friendlyName>") + name + "</friendlyName><manufacturer>" + vendor +
         "</manufacturer><modelName>" + model + "</modelName><UDN>uuid:" + name +
         "</UDN></device></root>";
}

class UpnpTable : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_use_packet_socket(false);
    origin_reset();
    sender_trust_loopback(true);
    upnpdp_clear();
    upnpdp_set_tool_form(false);
    upnpdp_set_fetch(fake_fetch);
    g_docs.clear();
    g_fetched.clear();
  }
  void TearDown() override {
    upnpdp_set_fetch(nullptr);
    upnpdp_set_send(nullptr);
    upnpdp_set_fetch_grace_ms(0);
    upnpdp_set_stopping(false);
    upnpdp_set_tool_form(false);
    upnpdp_clear();
    origin_reset();
    origin_use_packet_socket(true);
    sender_trust_loopback(false);
  }
  void event(int kind, const char *loc, int expires, const char *ip = "192.168.1.20") {
    sockaddr_in a = from(ip);
    upnpdp_on_discovery(kind, loc, expires, reinterpret_cast<sockaddr *>(&a));
  }
  std::string view() {
    JsonPtr j(upnpdp_devices_json(), cJSON_Delete);
    // last_updated moves with the clock: left out.
    cJSON *d = nullptr;
    cJSON_ArrayForEach(d, j.get()) cJSON_DeleteItemFromObject(d, "last_updated");
    return print(j.get());
  }
};

TEST_F(UpnpTable, DiscoveryRefreshByebye) {
  const char *loc = "http://192.168.1.20:49152/desc.xml";
  g_docs[loc] = doc("TV", "Acme", "X1");
  event(UPNP_EV_RESULT, loc, 1800);
  EXPECT_EQ(view(), R"([{"location":"http://192.168.1.20:49152/desc.xml","ip":"192.168.1.20",)"
                    R"("port":49152,"upnp_ver":"1.0","friendly_name":"TV","manufacturer":"Acme",)"
                    R"("model_name":"X1","udn":"uuid:TV"}])");
  // A known location is refreshed without a new download.
  event(UPNP_EV_ALIVE, loc, 100);
  EXPECT_EQ(g_fetched.size(), 1u);
  // Ignored: no max-age, .dll locations, failed downloads, bad URLs.
  event(UPNP_EV_RESULT, "http://192.168.1.21:80/a.xml", 0);
  event(UPNP_EV_RESULT, "http://192.168.1.21:80/UPNP.DLL", 100);
  event(UPNP_EV_RESULT, "http://192.168.1.22:80/missing.xml", 100);
  event(UPNP_EV_RESULT, "http://192.168.1.23:99999/a.xml", 100);
  EXPECT_EQ(upnpdp_count(), 1);
  // A byebye for an unknown location changes nothing; for a known one it
  // removes the device.
  event(UPNP_EV_BYEBYE, "http://192.168.1.99:1/x", 0);
  EXPECT_EQ(upnpdp_count(), 1);
  event(UPNP_EV_BYEBYE, loc, 0);
  EXPECT_EQ(upnpdp_count(), 0);
}

// Both clocks, moved on by the test.
std::atomic<int64_t> g_moved{0};
int64_t moved_wall() { return 1800000000 + g_moved.load(); }
int64_t moved_mono() { return 1000 + g_moved.load(); }
struct moved_clocks {
  moved_clocks() {
    g_moved = 0;
    clock_set_sources(moved_wall, moved_mono);
  }
  ~moved_clocks() { clock_set_sources(nullptr, nullptr); }
};

// Descriptions as a LAN serves them: each from the one address that has it
// (the download connects to the answering address, whatever the location
// names).
std::map<std::string, std::string> g_server_of;

int served_fetch(const char *url, const struct sockaddr *from, std::string *body) {
  g_fetched.push_back(url);
  char ip[INET_ADDRSTRLEN] = "";
  if (from != nullptr && from->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, ip, sizeof ip);
  auto server = g_server_of.find(url);
  auto it = g_docs.find(url);
  if (server == g_server_of.end() || server->second != ip || it == g_docs.end()) return -1;
  *body = it->second;
  return 0;
}

// A host answering every search, and notifying, with the TV's location
// before the TV does (its own address, a plain socket): a location naming
// the TV's address is refused from it before anything is reserved, one
// naming the TV by a host name fails from it; neither is a failure of the
// TV's, nor holds the TV's own answer back: the TV is described at its
// first answer, and only its own download is made. The same in the tool.
TEST_F(UpnpTable, AnotherSenderOfTheTvsLocationDoesNotHoldTheTvBack) {
  upnpdp_set_fetch(served_fetch);
  const char *by_addr = "http://192.168.1.20:49152/desc.xml";
  const char *by_name = "http://living-room-tv.home.arpa:49152/desc.xml";
  for (const bool tool : {false, true})
    for (const char *loc : {by_addr, by_name}) {
      SCOPED_TRACE(std::string(loc) + (tool ? " (tool)" : ""));
      upnpdp_clear();
      upnpdp_set_tool_form(tool);
      g_fetched.clear();
      g_docs[loc] = doc("TV", "Acme", "X1");
      g_server_of[loc] = "192.168.1.20";
      for (int i = 0; i < 3; i++)
        for (int kind : {UPNP_EV_RESULT, UPNP_EV_ALIVE}) event(kind, loc, 1800, "192.168.1.66");
      EXPECT_EQ(upnpdp_count(), 0);
      const size_t attempts = g_fetched.size();
      EXPECT_LE(attempts, loc == by_addr ? 0u : tool ? UPNP_TOOL_TRIES : 1u);
      event(UPNP_EV_RESULT, loc, 1800, "192.168.1.20");
      EXPECT_EQ(upnpdp_count(), 1);
      EXPECT_EQ(g_fetched.size(), attempts + 1);
      EXPECT_NE(view().find(R"("friendly_name":"TV")"), std::string::npos) << view();
    }
  upnpdp_set_tool_form(false);
}

// A byebye, or an announcement with max-age 1, naming a stored device's
// location is taken only from the device that holds it: from any other
// host (another MAC, or an address no frame taught) the device stays; from
// the device itself it goes (the honest twin). A device answering from two
// interfaces (two MACs) with one location is kept once.
TEST_F(UpnpTable, OnlyTheHoldingDeviceSaysGoodbyeOrShortensItsHold) {
  upnpdp_set_fetch(served_fetch);
  moved_clocks clocks;
  const char *by_addr = "http://192.168.1.20:49152/desc.xml";
  const char *by_name = "http://living-room-tv.home.arpa:49152/desc.xml";
  struct attack {
    const char *what;
    int kind;
    int max_age;
  };
  const attack attacks[] = {{"byebye", UPNP_EV_BYEBYE, 0}, {"max-age 1", UPNP_EV_ALIVE, 1},
                            {"answer with max-age 1", UPNP_EV_RESULT, 1}};
  for (const char *loc : {by_addr, by_name})
    for (const attack &a : attacks)
      for (const char *sender : {"192.168.1.66", "192.168.1.20-unknown"}) {
        SCOPED_TRACE(std::string(loc) + ", " + a.what + " from " + sender);
        upnpdp_clear();
        g_docs[loc] = doc("TV", "Acme", "X1");
        g_server_of[loc] = "192.168.1.20";
        event(UPNP_EV_RESULT, loc, 1800, "192.168.1.20");
        ASSERT_EQ(upnpdp_count(), 1);
        g_moved = 0;
        if (std::string(sender) == "192.168.1.66") {
          event(a.kind, loc, a.max_age, sender);
        } else {
          // The TV's own address, from a frame whose MAC is not the TV's.
          sockaddr_in s{};
          s.sin_family = AF_INET;
          inet_pton(AF_INET, "192.168.1.20", &s.sin_addr);
          const uint8_t mac[6] = {0x02, 0x66, 0, 0, 0, 0x20};
          origin_learn(AF_INET, reinterpret_cast<const uint8_t *>(&s.sin_addr), mac);
          upnpdp_on_discovery(a.kind, loc, a.max_age, reinterpret_cast<sockaddr *>(&s));
          from("192.168.1.20");  // the TV's own MAC again
        }
        g_moved = 3;
        _upnpdp_clean_routine_fn(nullptr);
        EXPECT_EQ(upnpdp_count(), 1);
        // The TV itself.
        event(a.kind, loc, a.max_age, "192.168.1.20");
        g_moved = 6;
        _upnpdp_clean_routine_fn(nullptr);
        EXPECT_EQ(upnpdp_count(), 0);
      }
  // Dual-homed: two addresses, two MACs, one location named by host name.
  upnpdp_clear();
  g_fetched.clear();
  g_docs[by_name] = doc("TV", "Acme", "X1");
  g_server_of[by_name] = "192.168.1.20";
  event(UPNP_EV_RESULT, by_name, 1800, "192.168.1.20");
  event(UPNP_EV_RESULT, by_name, 1800, "192.168.2.20");
  EXPECT_EQ(upnpdp_count(), 1);
  EXPECT_EQ(g_fetched.size(), 1u);
}

// Answers and notifications from addresses no LAN device has are refused
// before anything is reserved or fetched, whatever their location names.
TEST_F(UpnpTable, RefusedSendersReserveAndFetchNothing) {
  sender_trust_loopback(false);
  std::vector<std::string> from = {"127.0.0.1",        "127.0.0.2", "0.0.0.0",
                                   "255.255.255.255",  "224.0.0.1", "::",
                                   "::1",              "::ffff:127.0.0.1",
                                   "::127.0.0.1",      "ff02::1"};
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    char text[INET6_ADDRSTRLEN];
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      from.push_back(inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr,
                               text, sizeof text));
    else if (i->ifa_addr->sa_family == AF_INET6)
      from.push_back(inet_ntop(AF_INET6,
                               &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text,
                               sizeof text));
  }
  freeifaddrs(list);
  for (const std::string &f : from) {
    sockaddr_storage ss{};
    std::string host = f;
    if (f.find(':') != std::string::npos) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, f.c_str(), &a->sin6_addr), 1) << f;
      host = "[" + f + "]";
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, f.c_str(), &a->sin_addr), 1) << f;
    }
    const std::string loc = "http://" + host + ":8181/loopback-admin?cmd=reboot";
    g_docs[loc] = doc("Self", "Acme", "X1");
    for (int kind : {UPNP_EV_RESULT, UPNP_EV_ALIVE})
      upnpdp_on_discovery(kind, loc.c_str(), 1800, reinterpret_cast<sockaddr *>(&ss));
  }
  EXPECT_EQ(g_fetched, std::vector<std::string>{});
  EXPECT_EQ(upnpdp_count(), 0);
  // The honest twin: a LAN device's answer is described.
  g_docs["http://192.168.1.20:49152/desc.xml"] = doc("TV", "Acme", "X1");
  event(UPNP_EV_RESULT, "http://192.168.1.20:49152/desc.xml", 1800);
  EXPECT_EQ(upnpdp_count(), 1);
}

TEST_F(UpnpTable, ExpiryAndAddresses) {
  const int64_t t = clock_mono_s();
  const char *v6 = "http://[2001:db8::20]:8200/rootDesc.xml";
  const char *named = "http://a-rather-long-host-name.lan:8200/rootDesc.xml";
  g_docs[v6] = doc("V6", "Acme", "X1");
  g_docs[named] = doc("Named", "Acme", "X1");
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::20", &a6.sin6_addr);
  upnpdp_on_discovery(UPNP_EV_RESULT, v6, 1800, reinterpret_cast<sockaddr *>(&a6));
  event(UPNP_EV_ALIVE, named, 60);
  const std::string v = view();
  EXPECT_NE(v.find(R"("ip6":"2001:db8::20","port":8200)"), std::string::npos) << v;
  EXPECT_NE(v.find(R"({"location":"http://a-rather-long-host-name.lan:8200/rootDesc.xml","port":8200,)"),
            std::string::npos)
      << v;
  upnpdp_clean_at(t + 59);
  EXPECT_EQ(upnpdp_count(), 2);
  upnpdp_clean_at(t + 62);
  EXPECT_EQ(upnpdp_count(), 1);
  upnpdp_clean_at(t + 1802);
  EXPECT_EQ(upnpdp_count(), 0);
}

TEST_F(UpnpTable, ToolForm) {
  upnpdp_set_tool_form(true);
  const char *loc = "http://192.168.1.20:49152/desc.xml";
  g_docs[loc] = doc("TV", "Acme", "X1");
  event(UPNP_EV_RESULT, loc, 1800);
  event(UPNP_EV_RESULT, loc, 300);
  event(UPNP_EV_BYEBYE, loc, 0);
  EXPECT_EQ(upnpdp_count(), 1);
  EXPECT_NE(view().find(R"("udn":"uuid:TV")"), std::string::npos);
  int expires = 0;
  upnpdp_for_each([](const upnp_device &d, void *arg) { *static_cast<int *>(arg) = d.expires; },
                  &expires);
  EXPECT_EQ(expires, 300);
}

TEST_F(UpnpTable, BoundedInAllAndPerHost) {
  // One host announcing more locations than its share: the share is kept,
  // the rest is neither stored nor downloaded, said once as the host's
  // share, not as a full table.
  testing::internal::CaptureStderr();
  for (int i = 0; i < UPNP_DEVICES_PER_HOST + 10; i++) {
    const std::string loc = "http://192.168.1.20:80/d" + std::to_string(i) + ".xml";
    g_docs[loc] = doc(("D" + std::to_string(i)).c_str(), "Acme", "X");
    event(UPNP_EV_RESULT, loc.c_str(), 1800);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST);
  EXPECT_EQ(g_fetched.size(), static_cast<size_t>(UPNP_DEVICES_PER_HOST));
  const std::string share = "UPnP share of host 192.168.1.20 reached (device ";
  EXPECT_NE(err.find(share), std::string::npos) << err;
  EXPECT_NE(err.find("16 devices, at most 16 per device): its new locations are not described"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(share), err.rfind("UPnP share")) << err;
  EXPECT_EQ(err.find("table full"), std::string::npos) << err;
  // A known location is still refreshed; another host is still heard.
  event(UPNP_EV_ALIVE, "http://192.168.1.20:80/d0.xml", 60);
  g_docs["http://192.168.1.30:80/x.xml"] = doc("X", "Acme", "X");
  event(UPNP_EV_RESULT, "http://192.168.1.30:80/x.xml", 1800, "192.168.1.30");
  EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST + 1);
  // A byebye, an expiry or a failed download gives the share back.
  event(UPNP_EV_BYEBYE, "http://192.168.1.20:80/d0.xml", 0);
  event(UPNP_EV_RESULT, "http://192.168.1.20:80/gone.xml", 1800);  // no document
  event(UPNP_EV_RESULT, "http://192.168.1.20:80/d20.xml", 1800);
  EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST + 1);
  // The total: many hosts, each within its share. Hosts beyond a full table
  // are still described, each in place of a device of a host holding most.
  upnpdp_clear();
  g_fetched.clear();
  const size_t hosts = UPNP_DEVICES_MAX / UPNP_DEVICES_PER_HOST + 2;
  for (size_t h = 0; h < hosts; h++) {
    const std::string ip = "10.0." + std::to_string(h) + ".1";
    for (int i = 0; i < UPNP_DEVICES_PER_HOST; i++) {
      const std::string loc = "http://" + ip + ":80/" + std::to_string(i);
      g_docs[loc] = doc("M", "Acme", "X");
      event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
    }
  }
  // The last places are kept for devices the router knows.
  EXPECT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
  EXPECT_EQ(g_fetched.size(), hosts * UPNP_DEVICES_PER_HOST);
}

// A full table: the host holding the most entries gives up its device that
// expires soonest to a new host's device, instead of the new one being
// refused.
TEST_F(UpnpTable, FullTableHostHoldingMostGivesWay) {
  // Devices the router does not know fill the table but its last places.
  const size_t unknown_max = UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE;
  const size_t hosts = unknown_max / UPNP_DEVICES_PER_HOST;
  for (size_t h = 0; h < hosts; h++) {
    const std::string ip = "10.1." + std::to_string(h) + ".1";
    for (int i = 0; i < UPNP_DEVICES_PER_HOST; i++) {
      const std::string loc = "http://" + ip + ":80/" + std::to_string(i);
      g_docs[loc] = doc("M", "Acme", "X");
      // Host 3 holds the devices expiring first, d5 the soonest of them.
      const int expires = h == 3 ? (i == 5 ? 100 : 200 + i) : 1800 + i;
      event(UPNP_EV_RESULT, loc.c_str(), expires, ip.c_str());
    }
  }
  ASSERT_EQ(upnpdp_count(), static_cast<int>(unknown_max));
  // One host beyond its share is not what the table makes room for: the
  // line names the host's share.
  const std::string over = "http://10.1.0.1:80/extra";
  g_docs[over] = doc("E", "Acme", "X");
  testing::internal::CaptureStderr();
  event(UPNP_EV_RESULT, over.c_str(), 1800, "10.1.0.1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(view().find(over), std::string::npos);
  EXPECT_NE(err.find("UPnP share of host 10.1.0.1 reached"), std::string::npos) << err;
  EXPECT_EQ(err.find("table full"), std::string::npos) << err;
  const char *tv = "http://192.168.1.77:80/tv.xml";
  g_docs[tv] = doc("TV", "Acme", "X1");
  testing::internal::CaptureStderr();
  event(UPNP_EV_RESULT, tv, 1800, "192.168.1.77");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("UPnP device table full (240 devices, at most 240): a device of 10.1.3.1 "
                     "(02:00:0a:01:03:01), holding 16, gives way to one of 192.168.1.77"),
            std::string::npos)
      << err;
  EXPECT_EQ(upnpdp_count(), static_cast<int>(unknown_max));
  const std::string v = view();
  EXPECT_NE(v.find(tv), std::string::npos);
  EXPECT_EQ(v.find("http://10.1.3.1:80/5\""), std::string::npos);
  EXPECT_NE(v.find("http://10.1.3.1:80/6\""), std::string::npos);
  // Now host 3 holds fewer than the others: a second new host takes the
  // place of the soonest device (a d0) of one of the hosts holding most.
  const char *nas = "http://192.168.1.78:80/nas.xml";
  g_docs[nas] = doc("NAS", "Acme", "X2");
  event(UPNP_EV_RESULT, nas, 1800, "192.168.1.78");
  const std::string w = view();
  EXPECT_NE(w.find(nas), std::string::npos);
  EXPECT_NE(w.find("http://10.1.3.1:80/0\""), std::string::npos);
  size_t firsts = 0;
  for (size_t p = w.find(":80/0\""); p != std::string::npos; p = w.find(":80/0\"", p + 1)) firsts++;
  EXPECT_EQ(firsts, hosts - 1);
}

namespace {

// A flooding sender's addresses: 1,100 IPv6 in the LAN prefix and 64 IPv4.
std::vector<sockaddr_storage> flood_addresses() {
  std::vector<sockaddr_storage> out;
  for (int i = 0; i < 1100 + 64; i++) {
    sockaddr_storage ss{};
    if (i < 1100) {
      auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      a6->sin6_family = AF_INET6;
      char t[64];
      snprintf(t, sizeof t, "2001:db8:77::%x:%x", i / 256 + 1, i % 256 + 1);
      inet_pton(AF_INET6, t, &a6->sin6_addr);
    } else {
      auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, ("10.77.2." + std::to_string(i - 1100 + 1)).c_str(), &a4->sin_addr);
    }
    out.push_back(ss);
  }
  return out;
}

void learn(const sockaddr_storage &ss, const uint8_t mac[6]) {
  origin_learn_from(reinterpret_cast<const sockaddr *>(&ss), mac);
}

std::string text_of(const sockaddr_storage &ss) {
  char t[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, t, sizeof t);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, t, sizeof t);
  return ss.ss_family == AF_INET6 ? "[" + std::string(t) + "]" : t;
}

}  // namespace

// A TV holding one device against senders of many addresses: one device
// answering from 1,164 addresses (its MAC known, or unknown like most
// multicast senders), and a sender of 1,000 MACs. The TV stays, the
// flooder keeps at most its share, the table its bound.
TEST_F(UpnpTable, DeviceOfManyAddressesOrManyMacsLeavesTheTv) {
  const std::vector<sockaddr_storage> addrs = flood_addresses();
  for (int attack = 0; attack < 3; attack++) {
    SCOPED_TRACE(attack == 0 ? "one MAC" : attack == 1 ? "no MAC known" : "1,000 MACs");
    upnpdp_clear();
    origin_reset();
    const char *tv = "http://10.77.1.30:80/tv.xml";
    g_docs[tv] = doc("TV", "Acme", "X1");
    event(UPNP_EV_RESULT, tv, 1800, "10.77.1.30");
    for (size_t i = 0; i < addrs.size(); i++) {
      const uint8_t mac[6] = {0x02, 0x66, 0, 0, static_cast<uint8_t>(attack == 2 ? i >> 8 : 0),
                              static_cast<uint8_t>(attack == 2 ? i : 0)};
      if (attack != 1) learn(addrs[i], mac);
      const std::string loc = "http://" + text_of(addrs[i]) + ":80/f.xml";
      g_docs[loc] = doc("F", "Evil", "F");
      upnpdp_on_discovery(UPNP_EV_RESULT, loc.c_str(), 4500,
                          reinterpret_cast<const sockaddr *>(&addrs[i]));
      if (i % 100 == 0) event(UPNP_EV_RESULT, tv, 1800, "10.77.1.30");
    }
    EXPECT_NE(view().find(tv), std::string::npos);
    EXPECT_LE(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX));
    if (attack < 2) {
      EXPECT_EQ(upnpdp_count(), 1 + UPNP_DEVICES_PER_HOST);
    }
  }
}

// Each kind of pressure is said once per episode, and again in the next
// episode, which begins after a pass that met none.
TEST_F(UpnpTable, PressureSaidOncePerEpisode) {
  const auto lines = [](const std::string &err, const char *what) {
    size_t n = 0;
    for (size_t p = err.find(what); p != std::string::npos; p = err.find(what, p + 1)) n++;
    return n;
  };
  const auto pass = [] {
    itf_info none{};
    upnpdp_scan(&none, 0, 0, 0, false);
  };
  int next = 0;
  // Hosts holding their share fill the table; one more location from each
  // of two of them is refused, and a new host makes one give way.
  const auto press = [&] {
    for (int k = 0; k < 2; k++) {
      const std::string ip = "10.2.0." + std::to_string(k + 1);
      const std::string loc = "http://" + ip + ":80/over" + std::to_string(next++);
      g_docs[loc] = doc("O", "Acme", "X");
      event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
      const std::string nip = "10.3." + std::to_string(next / 250) + "." +
                              std::to_string(next % 250 + 1);
      const std::string nloc = "http://" + nip + ":80/new" + std::to_string(next++);
      g_docs[nloc] = doc("N", "Acme", "X");
      event(UPNP_EV_RESULT, nloc.c_str(), 1800, nip.c_str());
    }
  };
  // The two pressing hosts' devices expire last, so that none of theirs is
  // the one that gives way: their shares stay full whatever the clock does.
  for (size_t h = 0; h < (UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE) / UPNP_DEVICES_PER_HOST; h++) {
    const std::string ip = "10.2.0." + std::to_string(h + 1);
    for (int i = 0; i < UPNP_DEVICES_PER_HOST; i++) {
      const std::string loc = "http://" + ip + ":80/" + std::to_string(i);
      g_docs[loc] = doc("M", "Acme", "X");
      event(UPNP_EV_RESULT, loc.c_str(), h < 2 ? 1800 : 1200, ip.c_str());
    }
  }
  testing::internal::CaptureStderr();
  pass();
  press();
  pass();
  press();  // the same episode
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err, "gives way"), 1u) << err;
  EXPECT_EQ(lines(err, "not described"), 1u) << err;
  testing::internal::CaptureStderr();
  pass();
  pass();  // after a pass that met no pressure
  press();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err, "gives way"), 1u) << err;
  EXPECT_EQ(lines(err, "not described"), 1u) << err;
}

TEST_F(UpnpTable, SearchTimeoutAndFailedStartEndThePass) {
  // An entry that cannot search is skipped; a pass over an empty name or a
  // missing interface returns at once, saying that nothing was searched.
  itf_info e[2] = {};
  snprintf(e[0].name, sizeof e[0].name, "%s", "");
  e[0].kind = ITF_KIND_LAN;
  snprintf(e[1].name, sizeof e[1].name, "%s", "nosuchif0");
  e[1].kind = ITF_KIND_LAN;
  const int listened = upnpdp_listen_count();
  EXPECT_EQ(upnpdp_scan(e, 2, 5000, 1, false), 0);
  EXPECT_EQ(upnpdp_listen_count(), listened) << "listened for answers to no search";
}

namespace {

// Loopback hosts answering a search, each with its share of locations.
constexpr int kAnsweringHosts = 8;
std::atomic<bool> g_answered{false};

itf_info loopback_entry() {
  itf_info e{};
  snprintf(e.name, sizeof e.name, "%s", "lo");
  e.family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", e.addr);
  e.kind = ITF_KIND_LAN;
  return e;
}

// In place of the multicast search: the answers are sent straight to the
// searching socket, once a pass.
ssize_t answering_send(int fd, const void *, size_t len, const sockaddr *, socklen_t) {
  if (g_answered.exchange(true)) return static_cast<ssize_t>(len);
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0) return -1;
  for (int h = 0; h < kAnsweringHosts; h++) {
    const std::string ip = "127.0.0." + std::to_string(2 + h);
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src = from(ip.c_str());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
      if (s >= 0) close(s);
      return -1;
    }
    for (int i = 0; i < UPNP_DEVICES_PER_HOST; i++) {
      const std::string msg = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://" +
                              ip + ":80/d" + std::to_string(i) +
                              ".xml\r\nST: upnp:rootdevice\r\n\r\n";
      sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&me), ml);
    }
    close(s);
  }
  return static_cast<ssize_t>(len);
}

ssize_t quiet_send(int, const void *, size_t len, const sockaddr *, socklen_t) {
  return static_cast<ssize_t>(len);
}

// A description that takes its time to arrive.
std::atomic<int> g_slow_fetch_calls{0};
int slow_fetch(const char *, const struct sockaddr *, std::string *body) {
  g_slow_fetch_calls++;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  *body = doc("S", "Acme", "X");
  return 0;
}

}  // namespace

// Many slow downloads cannot hold the pass: those not started shortly after
// the listening window are given back, said in one line, and the pass ends
// once the ones under way have.
TEST_F(UpnpTable, PassGivesBackDownloadsNotStartedInTime) {
  g_answered = false;
  upnpdp_set_send(answering_send);
  upnpdp_set_fetch(slow_fetch);
  upnpdp_set_fetch_grace_ms(200);
  const itf_info e = loopback_entry();
  testing::internal::CaptureStderr();
  g_slow_fetch_calls = 0;
  const int searched = upnpdp_scan(&e, 1, 0, 1, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(searched, 1) << err;
  ASSERT_TRUE(g_answered.load());
  // 2 s of listening, 0.2 s more to start downloads, 0.4 s for those under
  // way: some are fetched, the rest given back untouched. The pass ended
  // once those under way had: every download started was stored, and none
  // began after it.
  const int stored = upnpdp_count();
  const int fetched = g_slow_fetch_calls.load();
  EXPECT_EQ(fetched, stored) << err;
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kAnsweringHosts * UPNP_DEVICES_PER_HOST);
  const std::string line = "UPnP pass: " +
                           std::to_string(kAnsweringHosts * UPNP_DEVICES_PER_HOST - stored) +
                           " descriptions not fetched in time";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Their reservations are given back: a location left out is described
  // when it answers again.
  std::vector<std::string> kept;
  upnpdp_for_each([](const upnp_device &d, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(d.location);
  }, &kept);
  std::string left;
  for (int h = 0; h < kAnsweringHosts && left.empty(); h++)
    for (int i = 0; i < UPNP_DEVICES_PER_HOST && left.empty(); i++) {
      const std::string loc =
          "http://127.0.0." + std::to_string(2 + h) + ":80/d" + std::to_string(i) + ".xml";
      if (std::find(kept.begin(), kept.end(), loc) == kept.end()) left = loc;
    }
  ASSERT_FALSE(left.empty());
  const std::string ip = left.substr(7, left.find(':', 7) - 7);
  event(UPNP_EV_RESULT, left.c_str(), 1800, ip.c_str());
  EXPECT_EQ(upnpdp_count(), stored + 1);
}

// The largest MX the configuration takes is sent as it is, and the pass
// waits for it (until stopped) instead of ending at once on a wrapped sum.
TEST_F(UpnpTable, LargestMxIsWaitedFor) {
  upnpdp_set_send(quiet_send);
  const itf_info e = loopback_entry();
  std::atomic<bool> done{false};
  std::thread t([&] {
    upnpdp_scan(&e, 1, 0, INT32_MAX, false);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(done.load());
  upnpdp_set_stopping(true);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(ssdp_search_text(AF_INET, INT32_MAX).find("MX: 2147483647\r\n"), std::string::npos);
}

// --- Turns of the downloads ------------------------------------------------

namespace {

// Answers sent straight to the searching socket once a pass: first every
// slow location (from one host, or one host each), then the renderer's.
struct answer_plan {
  int slow_hosts;      // hosts answering with slow locations
  int slow_per_host;   // slow locations of each
  bool fresh = false;  // new slow locations each pass (g_pass in their names)
};
answer_plan g_plan{1, 16};
int g_pass = 0;
std::atomic<int> g_slow_fetches{0};
std::mutex g_fetch_mu;
std::map<std::string, int> g_fetch_count;
const char kRenderer[] = "http://127.0.0.3:80/renderer.xml";

std::string slow_host(int h) {
  return g_plan.slow_hosts == 1 ? "127.0.0.2"
                                : "127.0." + std::to_string(1 + h / 250) + "." +
                                      std::to_string(2 + h % 250);
}

bool answer_from(const std::string &ip, const sockaddr_in &to,
                 const std::vector<std::string> &locs) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src = from(ip.c_str());
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
    if (s >= 0) close(s);
    return false;
  }
  for (const std::string &l : locs) {
    const std::string msg = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + l +
                            "\r\nST: upnp:rootdevice\r\n\r\n";
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  close(s);
  return true;
}

ssize_t slow_first_send(int fd, const void *, size_t len, const sockaddr *, socklen_t) {
  if (g_answered.exchange(true)) return static_cast<ssize_t>(len);
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0) return -1;
  // Room for every answer at once: they are all sent before the pass reads.
  const int room = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  for (int h = 0; h < g_plan.slow_hosts; h++) {
    const std::string ip = slow_host(h);
    std::vector<std::string> locs;
    for (int i = 0; i < g_plan.slow_per_host; i++)
      locs.push_back("http://" + ip + ":80/slow" +
                     (g_plan.fresh ? "p" + std::to_string(g_pass) + "_" : std::string()) +
                     std::to_string(i) + ".xml");
    if (!answer_from(ip, me, locs)) return -1;
  }
  if (!answer_from("127.0.0.3", me, {kRenderer})) return -1;
  return static_cast<ssize_t>(len);
}

// The slow locations drip until the download's time is up and fail; the
// renderer answers at once.
int drip_fetch(const char *url, const struct sockaddr *, std::string *body) {
  {
    std::lock_guard<std::mutex> lock(g_fetch_mu);
    g_fetch_count[url]++;
  }
  if (strstr(url, "/slow") != nullptr) {
    g_slow_fetches++;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    return -1;
  }
  *body = doc("Renderer", "Acme", "R1");
  return 0;
}

bool renderer_known(const uint8_t mac[6]) {
  const uint8_t r[6] = {0x02, 0x00, 127, 0, 0, 3};
  return memcmp(mac, r, 6) == 0;
}

size_t count_of(const std::string &text, const char *what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

}  // namespace

// One host (one MAC) with 16 locations that drip until their time is up
// cannot hold the downloads: it gets one at a time, and a renderer
// answering after all of them is described in the same pass. At the next
// pass its failed locations are tried once more, still one at a time, and
// its untried ones have their turn too (queued together, before the failed
// ones); the descriptions left for the next pass are said once in the
// episode, not every pass.
TEST_F(UpnpTable, OneHostOfSlowLocationsCannotHoldTheDownloads) {
  g_plan = answer_plan{1, 16};
  g_fetch_count.clear();
  g_slow_fetches = 0;
  upnpdp_set_send(slow_first_send);
  upnpdp_set_fetch(drip_fetch);
  upnpdp_set_fetch_grace_ms(200);
  const itf_info e = loopback_entry();
  testing::internal::CaptureStderr();
  g_answered = false;
  ASSERT_EQ(upnpdp_scan(&e, 1, 0, 1, false), 1);
  EXPECT_NE(view().find(kRenderer), std::string::npos) << view();
  const int first = g_slow_fetches.load();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 4);  // one at a time: 2.2 s / 0.9 s
  EXPECT_EQ(upnpdp_retry_count(), first);
  const std::map<std::string, int> tried = g_fetch_count;
  g_answered = false;
  ASSERT_EQ(upnpdp_scan(&e, 1, 0, 1, false), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(g_slow_fetches.load(), first);
  // Once a pass at most, and some not tried before had their turn.
  size_t untried = 0;
  for (const auto &f : g_fetch_count) {
    EXPECT_LE(f.second, 2) << f.first;
    if (tried.count(f.first) == 0) untried++;
  }
  EXPECT_GE(untried, 1u);
  EXPECT_EQ(count_of(err, "descriptions not fetched in time"), 1u) << err;
}

// 300 hosts (300 MACs) with one dripping location each, and a renderer the
// router knows answering after them all: the known device comes first and
// one worker is kept for it, so it is described in the one pass (lanprobe's
// case), whatever the others hold.
TEST_F(UpnpTable, KnownRendererDescribedAmongManySlowHosts) {
  g_plan = answer_plan{300, 1};
  g_fetch_count.clear();
  g_slow_fetches = 0;
  lan_known_set_lookup(renderer_known);
  upnpdp_set_tool_form(true);
  upnpdp_set_send(slow_first_send);
  upnpdp_set_fetch(drip_fetch);
  upnpdp_set_fetch_grace_ms(200);
  const itf_info e = loopback_entry();
  g_answered = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(upnpdp_scan(&e, 1, 0, 1, false), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  lan_known_set_lookup(nullptr);
  EXPECT_NE(view().find(kRenderer), std::string::npos) << err;
  // The pass stays bounded: listening, the grace, the downloads under way;
  // of the 300 slow locations only those the three other workers started
  // in that time were fetched, and the pass did not wait for the others.
  EXPECT_LE(g_slow_fetches.load(), 3 * 3);
  size_t fetched = 0;
  {
    std::lock_guard<std::mutex> lock(g_fetch_mu);
    for (const auto &f : g_fetch_count) fetched += static_cast<size_t>(f.second);
  }
  EXPECT_EQ(fetched, static_cast<size_t>(g_slow_fetches.load()) + 1) << err;
  EXPECT_EQ(count_of(err, "descriptions not fetched in time"), 1u) << err;
}

bool slow_host_known(const uint8_t mac[6]) {
  // 02:00:127.0.x.y, all but the renderer's
  return mac[0] == 0x02 && mac[1] == 0 && mac[2] == 127 && !renderer_known(mac);
}

// Sixteen hosts (16 MACs) with one dripping location each, naming a new
// one every pass, and a renderer the router does not know answering after
// them all: a host whose download failed does not skip its wait with a new
// location, and hosts the router knows (a neighbour entry is had by
// talking to the router) do not put their failures ahead of others' new
// locations, so the renderer is described once each host had a turn
// (at least three downloads a pass start; before, the hosts' new locations
// came first every pass and the renderer was never described).
TEST_F(UpnpTable, NewLocationsEachPassDoNotKeepARendererOut) {
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "hosts the router knows" : "unknown hosts");
    upnpdp_clear();
    g_plan = answer_plan{16, 1, true};
    g_fetch_count.clear();
    g_slow_fetches = 0;
    lan_known_set_lookup(known ? slow_host_known : nullptr);
    upnpdp_set_send(slow_first_send);
    upnpdp_set_fetch(drip_fetch);
    upnpdp_set_fetch_grace_ms(200);
    const itf_info e = loopback_entry();
    testing::internal::CaptureStderr();
    int passes = 0;
    for (g_pass = 0; g_pass < 6 && view().find(kRenderer) == std::string::npos; g_pass++) {
      g_answered = false;
      ASSERT_EQ(upnpdp_scan(&e, 1, 0, 1, false), 1);
      passes++;
    }
    testing::internal::GetCapturedStderr();
    lan_known_set_lookup(nullptr);
    EXPECT_NE(view().find(kRenderer), std::string::npos)
        << passes << " passes, " << g_slow_fetches.load() << " slow downloads";
    printf("renderer %s after %d passes, %d slow downloads\n",
           view().find(kRenderer) == std::string::npos ? "not described" : "described", passes,
           g_slow_fetches.load());
  }
}

// The table's expiry holds a device for its max-age up to the cap, however
// large the max-age announced; the max-age is kept as announced.
TEST_F(UpnpTable, MaxAgeIsCappedForExpiry) {
  const char *loc = "http://192.168.1.20:80/long.xml";
  g_docs[loc] = doc("Long", "Acme", "X");
  event(UPNP_EV_RESULT, loc, 999999999);
  const int64_t now = clock_mono_s();
  int32_t expires = 0;
  upnpdp_for_each([](const upnp_device &d, void *arg) { *static_cast<int32_t *>(arg) = d.expires; },
                  &expires);
  EXPECT_EQ(expires, 999999999);
  upnpdp_clean_at(now + UPNP_HOLD_MAX_S - 5);
  EXPECT_EQ(upnpdp_count(), 1);
  upnpdp_clean_at(now + UPNP_HOLD_MAX_S + 5);
  EXPECT_EQ(upnpdp_count(), 0);
}

// A table full of devices of many MACs, each within the floor (lanprobe's
// one pass against 300 MACs with one location each): a device of a MAC
// the router does not know is refused, one it knows takes the place of an
// unknown device, in the daemon and in the tool alike.
TEST_F(UpnpTable, FullTableOfManyMacsLetsTheKnownTvIn) {
  for (int tool = 0; tool < 2; tool++) {
    SCOPED_TRACE(tool ? "tool" : "daemon");
    upnpdp_clear();
    upnpdp_set_tool_form(tool == 1);
    for (int i = 0; i < 300; i++) {
      const std::string ip = "10.9." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
      const std::string loc = "http://" + ip + ":80/f.xml";
      g_docs[loc] = doc("Flood", "Evil", "F");
      event(UPNP_EV_RESULT, loc.c_str(), 4500, ip.c_str());
    }
    // The last places are kept for devices the router knows.
    ASSERT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
    const char *phone = "http://10.9.7.7:80/p.xml";
    g_docs[phone] = doc("Phone", "Acme", "P");
    event(UPNP_EV_RESULT, phone, 1800, "10.9.7.7");
    EXPECT_EQ(view().find(phone), std::string::npos);
    lan_known_set_lookup(renderer_known);
    g_docs[kRenderer] = doc("Renderer", "Acme", "R1");
    event(UPNP_EV_RESULT, kRenderer, 1800, "127.0.0.3");
    // More unknown devices do not push it out.
    for (int i = 300; i < 320; i++) {
      const std::string ip = "10.9.5." + std::to_string(i - 299);
      const std::string loc = "http://" + ip + ":80/f.xml";
      g_docs[loc] = doc("Flood", "Evil", "F");
      event(UPNP_EV_RESULT, loc.c_str(), 4500, ip.c_str());
    }
    lan_known_set_lookup(nullptr);
    EXPECT_NE(view().find(kRenderer), std::string::npos);
    EXPECT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE + 1));
  }
  upnpdp_set_tool_form(false);
}

bool in_known_net(const uint8_t mac[6]) { return mac[2] == 10 && mac[3] == 11; }

// Many MACs that each made the router learn them (a neighbour entry is had
// by talking to it) take the places of unknown devices only up to half the
// table: the unknown ones there keep the other half.
TEST_F(UpnpTable, ManyKnownMacsTakeAtMostHalfTheTable) {
  for (int i = 0; i < 240; i++) {
    const std::string ip = "10.9." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    const std::string loc = "http://" + ip + ":80/u.xml";
    g_docs[loc] = doc("Unknown", "Acme", "U");
    event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
  }
  lan_known_set_lookup(in_known_net);
  for (int i = 0; i < 300; i++) {
    const std::string ip = "10.11." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    const std::string loc = "http://" + ip + ":80/k.xml";
    g_docs[loc] = doc("Known", "Evil", "K");
    event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
  }
  lan_known_set_lookup(nullptr);
  int unknown = 0;
  upnpdp_for_each([](const upnp_device &d, void *arg) { *static_cast<int *>(arg) += !d.known; },
                  &unknown);
  EXPECT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX));
  EXPECT_EQ(unknown, static_cast<int>(UPNP_DEVICES_MAX / 2));
}

// Devices the router gave a lease fill an empty table (300 MACs of one
// location each, every one leased): they hold the places kept for such
// devices and take others' only while they hold less than half the table,
// so from then on the rest of them count the table full 16 places early, as
// any device the router does not know; a device of no lease is refused at
// the same mark. Before, they took all 256 places in arrival order.
TEST_F(UpnpTable, LeasedMacsHoldAtMostHalfFromAnEmptyTable) {
  for (int tool = 0; tool < 2; tool++) {
    SCOPED_TRACE(tool ? "tool" : "daemon");
    upnpdp_clear();
    lan_known_reset();
    upnpdp_set_tool_form(tool == 1);
    for (int i = 0; i < 300; i++) {
      const int b = 12 + i / 200, c = 1 + i % 200;
      const std::string ip = "10." + std::to_string(b) + ".0." + std::to_string(c);
      char mac[18];
      // The MAC the test's neighbour look-up gives the address.
      snprintf(mac, sizeof mac, "02:00:0a:%02x:00:%02x", b, c);
      lan_known_lease(mac, ip.c_str());
      const std::string loc = "http://" + ip + ":80/l.xml";
      g_docs[loc] = doc("Leased", "Evil", "L");
      event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
    }
    int known = 0;
    upnpdp_for_each([](const upnp_device &d, void *arg) { *static_cast<int *>(arg) += d.known; },
                    &known);
    EXPECT_EQ(known, static_cast<int>(UPNP_DEVICES_MAX / 2));
    EXPECT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
    const char *phone = "http://10.9.7.7:80/p.xml";
    g_docs[phone] = doc("Phone", "Acme", "P");
    event(UPNP_EV_RESULT, phone, 1800, "10.9.7.7");
    EXPECT_EQ(view().find(phone), std::string::npos);
  }
  lan_known_reset();
  upnpdp_set_tool_form(false);
}

// The same flood without leases: each of its MACs made the router learn it
// (a neighbour entry), which is no lease, so the flood stops 16 places
// early and a TV the router leased its address to takes one of those.
TEST_F(UpnpTable, MacsWithoutLeaseLeaveTheLeasedTvItsPlace) {
  lan_known_reset();
  for (int i = 0; i < 300; i++) {
    const std::string ip = "10.14." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    const std::string loc = "http://" + ip + ":80/n.xml";
    g_docs[loc] = doc("Flood", "Evil", "N");
    event(UPNP_EV_RESULT, loc.c_str(), 1800, ip.c_str());
  }
  EXPECT_EQ(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
  lan_known_lease("02:00:7f:00:00:03", "127.0.0.3");
  g_docs[kRenderer] = doc("Renderer", "Acme", "R1");
  event(UPNP_EV_RESULT, kRenderer, 1800, "127.0.0.3");
  lan_known_reset();
  EXPECT_NE(view().find(kRenderer), std::string::npos);
}

// A location at an IPv6 address the router leased (DHCPv6) is the leased
// device's as one at its IPv4 address is: a host that answers first from
// that address with its own MAC does not take it, and the TV's own answer
// is stored; refreshes and byebyes come only from the TV.
TEST_F(UpnpTable, LocationAtALeasedIpv6AddressIsTheLeasedDevices) {
  lan_known_reset();
  const char *loc = "http://[2001:db8:77::5]:8080/tv.xml";
  g_docs[loc] = doc("TV", "Acme", "X1");
  lan_known_lease("02:00:00:00:00:05", "10.9.0.5", "2001:db8:77::5");
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8:77::5", &a.sin6_addr);
  const uint8_t forger[6] = {0x02, 0, 0, 0, 0, 0x66}, tv[6] = {0x02, 0, 0, 0, 0, 0x05};
  const auto from_mac = [&](int kind, const uint8_t mac[6], int expires) {
    origin_learn(AF_INET6, a.sin6_addr.s6_addr, mac);
    upnpdp_on_discovery(kind, loc, expires, reinterpret_cast<sockaddr *>(&a));
  };
  from_mac(UPNP_EV_RESULT, forger, 1800);
  EXPECT_EQ(upnpdp_count(), 0);
  from_mac(UPNP_EV_RESULT, tv, 1800);
  EXPECT_EQ(upnpdp_count(), 1);
  EXPECT_NE(view().find("uuid:TV"), std::string::npos);
  from_mac(UPNP_EV_BYEBYE, forger, 0);
  from_mac(UPNP_EV_ALIVE, forger, 1);
  EXPECT_EQ(upnpdp_count(), 1);
  from_mac(UPNP_EV_BYEBYE, tv, 0);
  EXPECT_EQ(upnpdp_count(), 0);
  lan_known_reset();
}

// Datagrams whose frames were not found (the packet socket fell behind a
// burst, first fragments too short to match) from one host answering with
// forty locations, then the TV's, unmatched too: the burst holds every
// place of such senders, and gives one up to the TV's address, which holds
// none. The burst never takes the TV's back, and unmatched senders still
// hold no more than one device's share in all (a host of many addresses
// whose frames are all missed: DeviceOfManyAddressesOrManyMacsLeavesTheTv).
TEST_F(UpnpTable, UnmatchedBurstOfOneHostLeavesTheNextUnmatchedDeviceItsShare) {
  for (const bool tool : {false, true}) {
    SCOPED_TRACE(tool ? "tool" : "daemon");
    upnpdp_clear();
    upnpdp_set_tool_form(tool);
    // No pair learnt, no frame: as from a sender whose frame was not found.
    const auto unmatched = [](const char *ip, const std::string &loc) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &a.sin_addr);
      upnpdp_on_discovery(UPNP_EV_RESULT, loc.c_str(), 1800, reinterpret_cast<sockaddr *>(&a));
    };
    for (int i = 0; i < 40; i++) {
      const std::string loc = "http://192.168.1.66:80/f" + std::to_string(i) + ".xml";
      g_docs[loc] = doc("Flood", "Evil", "F");
      unmatched("192.168.1.66", loc);
    }
    EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST);
    const std::string tv = "http://192.168.1.20:8080/tv.xml";
    g_docs[tv] = doc("TV", "Acme", "X1");
    unmatched("192.168.1.20", tv);
    EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST);
    EXPECT_NE(view().find("uuid:TV"), std::string::npos) << view();
    for (int i = 40; i < 80; i++) {
      const std::string loc = "http://192.168.1.66:80/f" + std::to_string(i) + ".xml";
      g_docs[loc] = doc("Flood", "Evil", "F");
      unmatched("192.168.1.66", loc);
    }
    EXPECT_EQ(upnpdp_count(), UPNP_DEVICES_PER_HOST);
    EXPECT_NE(view().find("uuid:TV"), std::string::npos) << view();
  }
}

namespace {

// A pass that searches nothing (its one entry names no interface): the
// passes are counted all the same.
void empty_pass() {
  itf_info e{};
  e.kind = ITF_KIND_LAN;
  upnpdp_scan(&e, 1, 5000, 1, false);
}

}  // namespace

// A device reboots: its byebye removes it, its first alive comes before its
// web server is up (the download fails). The location it described before
// is tried again at the next pass, not after a wait of a minute or more;
// within the pass it is not tried again. So is a location never described,
// and one failing twice or more in a row (a device rebooting for longer
// than a pass): a failed location waits for the next pass, never for a
// time, and is tried once a pass while it fails.
TEST_F(UpnpTable, DescribedLocationThatFailsIsTriedAgainAtTheNextPass) {
  const char *loc = "http://192.168.1.20:49152/desc.xml";
  g_docs[loc] = doc("TV", "Acme", "X1");
  event(UPNP_EV_ALIVE, loc, 1800);
  ASSERT_EQ(upnpdp_count(), 1);
  for (int reboot = 0; reboot < 2; reboot++) {
    SCOPED_TRACE(reboot);
    event(UPNP_EV_BYEBYE, loc, 0);
    ASSERT_EQ(upnpdp_count(), 0);
    const std::string served = g_docs[loc];
    g_docs.erase(loc);
    event(UPNP_EV_ALIVE, loc, 1800);
    EXPECT_EQ(upnpdp_count(), 0);
    g_docs[loc] = served;
    const size_t fetched = g_fetched.size();
    event(UPNP_EV_RESULT, loc, 1800);
    EXPECT_EQ(g_fetched.size(), fetched) << "tried again within the pass";
    empty_pass();
    event(UPNP_EV_RESULT, loc, 1800);
    EXPECT_EQ(upnpdp_count(), 1);
  }
  // Never described: the next pass tries it again.
  const char *fresh = "http://192.168.1.21:80/new.xml";
  event(UPNP_EV_RESULT, fresh, 1800, "192.168.1.21");
  g_docs[fresh] = doc("New", "Acme", "N1");
  event(UPNP_EV_RESULT, fresh, 1800, "192.168.1.21");
  EXPECT_EQ(upnpdp_count(), 1);
  empty_pass();
  event(UPNP_EV_RESULT, fresh, 1800, "192.168.1.21");
  EXPECT_EQ(upnpdp_count(), 2);
  // Described, then failing for three passes in a row (a reboot of two
  // minutes): tried once in each pass, however often it answers, and
  // described at the first pass it answers with its web server up.
  event(UPNP_EV_BYEBYE, loc, 0);
  const std::string served = g_docs[loc];
  g_docs.erase(loc);
  for (int pass = 0; pass < 3; pass++) {
    const size_t fetched = g_fetched.size();
    for (int i = 0; i < 4; i++) event(UPNP_EV_ALIVE, loc, 1800);
    EXPECT_EQ(g_fetched.size(), fetched + 1) << pass;
    empty_pass();
  }
  g_docs[loc] = served;
  event(UPNP_EV_ALIVE, loc, 1800);
  EXPECT_EQ(upnpdp_count(), 2);
}

// lanprobe's one pass: a device whose first download is refused (its web
// server not up yet) is downloaded again when it answers again, and
// described; a location that keeps failing is tried UPNP_TOOL_TRIES times
// in all, however often its device answers.
TEST_F(UpnpTable, ToolTriesAFailedLocationAgainWhenItsDeviceAnswersAgain) {
  upnpdp_set_tool_form(true);
  empty_pass();
  const char *loc = "http://192.168.1.20:49152/desc.xml";
  event(UPNP_EV_RESULT, loc, 1800);
  EXPECT_EQ(upnpdp_count(), 0);
  g_docs[loc] = doc("TV", "Acme", "X1");
  event(UPNP_EV_RESULT, loc, 1800);
  EXPECT_EQ(upnpdp_count(), 1);
  EXPECT_EQ(g_fetched.size(), 2u);
  const char *never = "http://192.168.1.21:80/never.xml";
  for (int i = 0; i < 20; i++) event(UPNP_EV_RESULT, never, 1800, "192.168.1.21");
  EXPECT_EQ(upnpdp_count(), 1);
  EXPECT_EQ(g_fetched.size(), 2u + UPNP_TOOL_TRIES);
  upnpdp_set_tool_form(false);
}

namespace {

// A device that answers a search several times at once (one answer per
// search target, as devices do) while its web server refuses the first
// download: the other answers arrive while that download runs.
int g_burst = 0;
int burst_fetch(const char *url, const struct sockaddr *, std::string *body) {
  g_fetched.push_back(url);
  if (g_fetched.size() == 1) {
    sockaddr_in a = from("192.168.1.20");
    for (int i = 0; i < g_burst; i++)
      upnpdp_on_discovery(UPNP_EV_RESULT, url, 1800, reinterpret_cast<sockaddr *>(&a));
    return -1;
  }
  if (strstr(url, "never") != nullptr) {
    sockaddr_in a = from("192.168.1.20");
    upnpdp_on_discovery(UPNP_EV_RESULT, url, 1800, reinterpret_cast<sockaddr *>(&a));
    return -1;
  }
  *body = doc("TV", "Acme", "X1");
  return 0;
}

}  // namespace

// In the tool, answers that came while the refused download ran ask for
// another try: the device is described although it answers no more. One
// that answered only once is not tried again by itself, and a location
// answered again during every download is still tried UPNP_TOOL_TRIES
// times in all. dexa waits for the next pass.
TEST_F(UpnpTable, ToolTriesAgainForAnswersThatCameDuringTheDownload) {
  upnpdp_set_fetch(burst_fetch);
  for (const bool tool : {true, false})
    for (const int burst : {0, 2}) {
      SCOPED_TRACE(std::string(tool ? "tool" : "dexa") + " burst " + std::to_string(burst));
      upnpdp_clear();
      upnpdp_set_tool_form(tool);
      g_fetched.clear();
      g_burst = burst;
      event(UPNP_EV_RESULT, "http://192.168.1.20:49152/desc.xml", 1800);
      EXPECT_EQ(upnpdp_count(), tool && burst > 0 ? 1 : 0);
      EXPECT_EQ(g_fetched.size(), tool && burst > 0 ? 2u : 1u);
    }
  upnpdp_clear();
  upnpdp_set_tool_form(true);
  g_fetched.clear();
  g_burst = 1;
  event(UPNP_EV_RESULT, "http://192.168.1.20:80/never.xml", 1800);
  for (int i = 0; i < 5; i++) event(UPNP_EV_RESULT, "http://192.168.1.20:80/never.xml", 1800);
  EXPECT_EQ(upnpdp_count(), 0);
  EXPECT_EQ(g_fetched.size(), static_cast<size_t>(UPNP_TOOL_TRIES));
  upnpdp_set_tool_form(false);
}

namespace {

// The lease of the address, to the MAC the test's look-up gives it.
void lease_of(const std::string &ip) {
  uint8_t b[4];
  inet_pton(AF_INET, ip.c_str(), b);
  char mac[18];
  snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3]);
  lan_known_lease(mac, ip.c_str());
}

std::string flood_ip(int i) {
  return "10.15." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
}

// 300 devices of leases the router gave after the TV's answer first, each
// with a location; the leases noted again (renewed) after the TV's when
// renew is set.
void leased_flood(bool renew, const std::function<void(int, const char *, int,
                                                       const char *)> &event) {
  for (int i = 0; i < 300; i++) lease_of(flood_ip(i));
  if (renew)
    for (int i = 0; i < 300; i++) lease_of(flood_ip(i));
  for (int i = 0; i < 300; i++) {
    const std::string loc = "http://" + flood_ip(i) + ":80/g.xml";
    g_docs[loc] = doc("Flood", "Evil", "G");
    event(UPNP_EV_RESULT, loc.c_str(), 4500, flood_ip(i).c_str());
  }
}

}  // namespace

// 300 devices of leases newer than the TV's fill the table before it
// answers: the TV takes the place of the device of the newest lease, and
// the table keeps its bound; renewing their leases gains them nothing. The
// honest twin: a device of a lease newer than all of theirs is refused when
// the table is full, and gets in when there is room.
TEST_F(UpnpTable, OlderLeaseTakesThePlaceOfTheNewest) {
  const auto ev = [this](int kind, const char *loc, int expires, const char *ip) {
    event(kind, loc, expires, ip);
  };
  for (int round = 0; round < 4; round++) {
    const bool renew = round % 2 == 1;
    const bool tool = round >= 2;
    SCOPED_TRACE(std::string(tool ? "tool" : "daemon") + (renew ? ", renewed" : ""));
    upnpdp_clear();
    lan_known_reset();
    upnpdp_set_tool_form(tool);
    lease_of("127.0.0.3");
    leased_flood(renew, ev);
    const int full = upnpdp_count();
    ASSERT_GE(full, static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
    // The stored device of the newest lease.
    int last = -1;
    for (int i = 0; i < 300; i++)
      if (view().find("http://" + flood_ip(i) + ":80/g.xml") != std::string::npos) last = i;
    ASSERT_GE(last, 0);
    const std::string newest = "http://" + flood_ip(last) + ":80/g.xml";
    g_docs[kRenderer] = doc("Renderer", "Acme", "R1");
    event(UPNP_EV_RESULT, kRenderer, 1800, "127.0.0.3");
    EXPECT_NE(view().find(kRenderer), std::string::npos);
    EXPECT_EQ(upnpdp_count(), full);
    // It gave way, and answering again brings it back in place of nobody.
    EXPECT_EQ(view().find(newest), std::string::npos);
    event(UPNP_EV_RESULT, newest.c_str(), 4500, flood_ip(last).c_str());
    EXPECT_EQ(view().find(newest), std::string::npos);
    EXPECT_EQ(upnpdp_count(), full);
    // A lease newer than all of theirs takes no place of theirs.
    lease_of("10.16.0.1");
    const char *phone = "http://10.16.0.1:80/p.xml";
    g_docs[phone] = doc("Phone", "Acme", "P");
    event(UPNP_EV_RESULT, phone, 1800, "10.16.0.1");
    EXPECT_EQ(view().find(phone), std::string::npos);
    EXPECT_EQ(upnpdp_count(), full);
    // With room, it gets in.
    upnpdp_clean_at(clock_mono_s() + 1801);
    event(UPNP_EV_RESULT, kRenderer, 1800, "127.0.0.3");
    event(UPNP_EV_RESULT, phone, 1800, "10.16.0.1");
    EXPECT_NE(view().find(phone), std::string::npos);
    EXPECT_LE(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX));
  }
  lan_known_reset();
  upnpdp_set_tool_form(false);
}

// The router's table says when each client was last seen, not when its
// lease began. 300 leased MACs that went quiet long ago, read in one table
// with the TV in use: the TV, stored first, keeps its place while they
// answer after it (they are no older than it), and none of them takes
// another's place either. The table keeps its bound.
TEST_F(UpnpTable, LeasesReadTogetherTakeNoPlaceOfOneAnother) {
  for (const bool tool : {false, true}) {
    SCOPED_TRACE(tool ? "tool" : "daemon");
    upnpdp_clear();
    lan_known_reset();
    upnpdp_set_tool_form(tool);
    const long now = static_cast<long>(time(nullptr));
    std::string page = R"([{"lt":)" + std::to_string(now) +
                       R"(,"m":"02:00:7f:00:00:03","v4":"127.0.0.3","d":{}})";
    for (int i = 0; i < 300; i++) {
      uint8_t b[4];
      inet_pton(AF_INET, flood_ip(i).c_str(), b);
      char mac[18];
      snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3]);
      page += R"(,{"lt":)" + std::to_string(now - 600 - i) + R"(,"m":")" + mac +
              R"(","v4":")" + flood_ip(i) + R"(","d":{}})";
    }
    JsonPtr table(cJSON_Parse((page + "]").c_str()), cJSON_Delete);
    ASSERT_TRUE(table);
    ASSERT_EQ(keeldp_note_leases(table.get()), 301);
    g_docs[kRenderer] = doc("Renderer", "Acme", "R1");
    event(UPNP_EV_RESULT, kRenderer, 1800, "127.0.0.3");
    ASSERT_NE(view().find(kRenderer), std::string::npos);
    std::vector<std::string> stored;
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 300; i++) {
        const std::string loc = "http://" + flood_ip(i) + ":80/g.xml";
        g_docs[loc] = doc("Flood", "Evil", "G");
        event(UPNP_EV_RESULT, loc.c_str(), 4500, flood_ip(i).c_str());
      }
      // The same devices hold the places on the second round: no churn.
      std::vector<std::string> now_stored;
      const std::string v = view();
      for (int i = 0; i < 300; i++) {
        const std::string loc = "http://" + flood_ip(i) + ":80/g.xml";
        if (v.find(loc) != std::string::npos) now_stored.push_back(loc);
      }
      if (round == 1) {
        EXPECT_EQ(now_stored, stored);
      }
      stored = now_stored;
    }
    EXPECT_NE(view().find(kRenderer), std::string::npos);
    EXPECT_LE(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX));
    EXPECT_GE(upnpdp_count(), static_cast<int>(UPNP_DEVICES_MAX - UPNP_KNOWN_RESERVE));
  }
  lan_known_reset();
  upnpdp_set_tool_form(false);
}

// --- The handler -----------------------------------------------------------

class UpnpHandler : public ShareDirTest {
 protected:
  void SetUp() override {
    ShareDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
  }
  void TearDown() override {
    clients_deinit();
    itf_list_release();
    ShareDirTest::TearDown();
  }
  void feed(const char *json) {
    JsonPtr j = parse(json);
    ASSERT_TRUE(j) << json;
    const cJSON *d = nullptr;
    cJSON_ArrayForEach(d, j.get()) _parse_device(d);
  }
};

TEST_F(UpnpHandler, DevicesBecomeObservations) {
  feed(R"([
    {"location":"l1","ip":"192.168.1.20","friendly_name":"Living Room: Media",
     "manufacturer":"Acme","model_name":"Box","udn":"u1"},
    {"location":"l2","ip":"192.168.1.21","friendly_name":"NAS",
     "manufacturer":"Some DLNA maker","model_name":"N1","udn":"u2"},
    {"location":"l3","ip":"192.168.1.22","friendly_name":"No maker","model_name":"N1"},
    {"location":"l4","friendly_name":"Named host","manufacturer":"A","model_name":"B"},
    {"location":"l5","ip":"127.0.0.1","friendly_name":"lo","manufacturer":"A","model_name":"B"},
    {"location":"l6","ip6":"2001:db8::6","friendly_name":"Six","manufacturer":"A",
     "model_name":"uPnP thing"}])");
  EXPECT_EQ(nics({"ip", "ip6", "hn", "vdr", "mdl"}),
            R"([{"ip":"192.168.1.20","hn":["Living Room"],"vdr":"Acme","mdl":"Box"},)"
            R"({"ip":"192.168.1.21","hn":["NAS"]},{"ip6":"2001:db8::6","hn":["Six"]}])");
  JsonPtr all(nics_to_json(), cJSON_Delete);
  const cJSON *upnp = cJSON_GetObjectItem(cJSON_GetArrayItem(all.get(), 0), "upnp");
  EXPECT_STREQ(json_get_str(upnp, "udn"), "u1");
}

}  // namespace
