// The description download against a device that answers as the input
// says: a server in the target (on the loopback of the target's own network
// namespace, which nothing else can reach, let through as a LAN device's
// address) takes the download's connection,
// reads its request and writes the answer, then closes.
//
// The input: a mode byte, then
//   0  the answer's bytes as they are (anything a device may send);
//   1  status, framing and size bytes, then the body's pattern: the answer
//      is built with one of a few statuses (200, 204, 301, 404, 500), a
//      framing (a true length, no length and the end of the connection,
//      chunks, a length longer or shorter than the body) and a body size
//      around the download's bound, the pattern repeated;
//   2  a host byte, then the location's path: the location names another
//      address, port or a name, the answer is a small 200.
// Checked: a download that succeeds holds at most UPNP_DESC_MAX bytes and
// came from a 200 answer; a well framed 200 within the bound is taken
// whole and exactly; one past the bound is refused; a location that names
// an address or port other than the responder's is refused without any
// connection; nothing connects anywhere but to the responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "data_provider/sender.h"
#include "data_provider/upnp_desc.h"
#include "fuzz_netns.h"
#include "vlog.h"

namespace {

bool g_ok = false;  // a network of the target's own, with the server listening
int g_listen = -1;
uint16_t g_port = 0;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "upnp_fetch_fuzz: %s\n", what);
  abort();
}

bool start_server() {
  g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listen < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(g_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(g_listen, 8) != 0 ||
      getsockname(g_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  g_port = ntohs(a.sin_port);
  return true;
}

// Serves connections until told to stop: each gets the answer after its
// request's head. Counts the connections taken.
struct Server {
  std::string answer;
  std::atomic<bool> stop{false};
  std::atomic<int> conns{0};
  std::thread th;

  void run() {
    while (!stop.load()) {
      pollfd p{g_listen, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int c = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns++;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < answer.size()) {
        const ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      // Let the client read to the end before the connection goes.
      pollfd q{c, POLLIN, 0};
      while (poll(&q, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }
};

const int kStatus[] = {200, 204, 301, 404, 500};
const size_t kSizes[] = {0, 1, 1000, UPNP_DESC_MAX - 1, UPNP_DESC_MAX, UPNP_DESC_MAX + 1,
                         3 * UPNP_DESC_MAX};
enum Framing { LENGTH, CLOSE, CHUNKED, LENGTH_LONGER, LENGTH_SHORTER, FRAMINGS };

std::string build_answer(int status, int framing, const std::string &body) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\n";
  switch (framing) {
    case LENGTH: a += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; break;
    case CLOSE: a += "Connection: close\r\n\r\n" + body; break;
    case CHUNKED: {
      a += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 4000) {
        const size_t n = body.size() - off < 4000 ? body.size() - off : 4000;
        char head[32];
        snprintf(head, sizeof head, "%zx\r\n", n);
        a += head + body.substr(off, n) + "\r\n";
      }
      a += "0\r\n\r\n";
      break;
    }
    case LENGTH_LONGER:
      a += "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body;
      break;
    default:
      a += "Content-Length: " + std::to_string(body.size() / 2) + "\r\n\r\n" + body;
      break;
  }
  return a;
}

// One download from the responder 127.0.0.1 with the answer given.
int fetch(const std::string &url, const std::string &answer, std::string *body, int *conns) {
  Server s;
  s.answer = answer;
  s.th = std::thread([&s] { s.run(); });
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(1900);
  const int r = upnp_desc_fetch(url.c_str(), reinterpret_cast<sockaddr *>(&from), body);
  s.stop = true;
  s.th.join();
  *conns = s.conns.load();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vlog_set_level(0);
  // Without a network of its own the target opens no socket at all. In it,
  // the loopback plays the LAN device.
  g_ok = fuzz_own_network() && start_server();
  sender_trust_loopback(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ok || size < 1) return 0;
  const std::string own = "http://127.0.0.1:" + std::to_string(g_port);
  std::string body = "left from before";
  int conns = 0;
  const uint8_t mode = data[0] % 3;
  if (mode == 0) {
    const std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
    const int r = fetch(own + "/desc.xml", answer, &body, &conns);
    if (r == 0 && body.size() > UPNP_DESC_MAX) fail("a body past the bound taken");
    // A well formed status line other than 200 is never taken. (libcurl
    // reads a status line it cannot parse after "HTTP/" as HTTP/1.0 200:
    // such a body is taken like any other, within the bound.)
    if (r == 0 && answer.size() >= 13 &&
        (answer.compare(0, 9, "HTTP/1.1 ") == 0 || answer.compare(0, 9, "HTTP/1.0 ") == 0) &&
        answer[9] >= '2' && answer[9] <= '5' &&
        isdigit(static_cast<unsigned char>(answer[10])) &&
        isdigit(static_cast<unsigned char>(answer[11])) &&
        (answer[12] == ' ' || answer[12] == '\r') && answer.compare(9, 3, "200") != 0)
      fail("a download taken from an answer that is no 200");
    if (conns > 1) fail("more than one connection");
  } else if (mode == 1) {
    if (size < 4) return 0;
    const int status = kStatus[data[1] % (sizeof kStatus / sizeof kStatus[0])];
    const int framing = data[2] % FRAMINGS;
    const size_t want = kSizes[data[3] % (sizeof kSizes / sizeof kSizes[0])];
    std::string pattern(reinterpret_cast<const char *>(data + 4), size - 4);
    if (pattern.empty()) pattern = "<root/>";
    std::string sent;
    sent.reserve(want);
    while (sent.size() < want) sent += pattern.substr(0, want - sent.size());
    const int r = fetch(own + "/d", build_answer(status, framing, sent), &body, &conns);
    if (r == 0 && body.size() > UPNP_DESC_MAX) fail("a body past the bound taken");
    if (r == 0 && status != 200) fail("a download taken from an answer that is no 200");
    const bool whole = framing == LENGTH || framing == CLOSE || framing == CHUNKED;
    if (status == 200 && whole && want <= UPNP_DESC_MAX && (r != 0 || body != sent))
      fail("a well framed description within the bound not taken whole");
    // What the answer offers as the description: its length's worth.
    const size_t offered = framing == LENGTH_SHORTER ? want / 2 : want;
    if (offered > UPNP_DESC_MAX && r == 0) fail("a description past the bound taken");
    if (r == 0 && framing == LENGTH_SHORTER && body != sent.substr(0, sent.size() / 2))
      fail("more taken than the length said");
  } else {
    if (size < 2) return 0;
    const std::string path(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::string hosts[] = {"127.0.0.1:" + std::to_string(g_port),
                                 "127.0.0.2:" + std::to_string(g_port),
                                 "127.0.0.1:" + std::to_string(g_port == 65535 ? 1 : g_port + 1),
                                 "[::1]:" + std::to_string(g_port),
                                 "printer.example.lan:" + std::to_string(g_port),
                                 "[::ffff:127.0.0.1]:" + std::to_string(g_port)};
    const size_t h = data[1] % (sizeof hosts / sizeof hosts[0]);
    const std::string url = "http://" + hosts[h] + "/" + path;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<root/>";
    const int r = fetch(url, answer, &body, &conns);
    if ((h == 1 || h == 2 || h == 3) && (r == 0 || conns != 0))
      fail("a location naming another address or port reached");
    if (r == 0 && body != "<root/>") fail("a body other than the one served");
  }
  return 0;
}
