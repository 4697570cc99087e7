// The control server: its operations on a context, and the daemon's
// commands run on requests fed to a server context's method list, with the
// folders the file commands may use in a scratch folder (dumps written in
// place of links, folders swapped for links, FIFOs given to imports).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clients/clients.h"
#include "ctrl/ctrl.h"
#include "itf_list.h"
#include "utils/conf.h"
#include "utils/json.h"
#include "vlog.h"
#include "test_util.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Ctrl : public ScratchDirTest {
 protected:
  void SetUp() override {
    config_set_defaults();
    ScratchDirTest::SetUp();
    if (HasFatalFailure()) return;
    dexa_config *c = config_get();
    for (const char *f : {"run", "tmp", "share", "cli", "bin"})
      std::filesystem::create_directories(dir_ + "/" + f);
    snprintf(c->run_dir, sizeof c->run_dir, "%s/run", dir_.c_str());
    snprintf(c->tmp_dir, sizeof c->tmp_dir, "%s/tmp", dir_.c_str());
    snprintf(c->share_dir, sizeof c->share_dir, "%s/share", dir_.c_str());
    snprintf(c->clilist_file, sizeof c->clilist_file, "%s/cli/clilist.json", dir_.c_str());
    snprintf(c->bin_dir, sizeof c->bin_dir, "%s/bin", dir_.c_str());
    ASSERT_EQ(itf_list_init(), 0);
    ASSERT_NO_FATAL_FAILURE(start_empty_store());
    ASSERT_EQ(rpcsrv_init(&srv_, "127.0.0.1", 0), 0);
    ASSERT_EQ(ctrl_register_commands(&srv_), 0);
  }
  void TearDown() override {
    rpcsrv_destroy(&srv_);
    clients_deinit();
    itf_list_release();
    config_set_defaults();
    ScratchDirTest::TearDown();
  }
  // The reply to one request {"id":1,"method":method,"params":params}; its
  // bytes in *raw when asked.
  JsonPtr call(const char *method, const char *params, std::string *raw = nullptr) {
    JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(req.get(), "id", 1);
    cJSON_AddStringToObject(req.get(), "method", method);
    if (params != nullptr) cJSON_AddStringToObject(req.get(), "params", params);
    const std::string text = print(req.get());
    struct mg_connection c;
    memset(&c, 0, sizeof c);
    mg_iobuf_add(&c.recv, 0, text.data(), text.size());
    mg_rpc_serve(&c, &srv_.methods, nullptr);
    JsonPtr reply(cJSON_ParseWithLength(reinterpret_cast<const char *>(c.send.buf), c.send.len),
                  cJSON_Delete);
    if (raw != nullptr) raw->assign(reinterpret_cast<const char *>(c.send.buf), c.send.len);
    mg_iobuf_free(&c.recv);
    mg_iobuf_free(&c.send);
    return reply;
  }
  static std::string result(const JsonPtr &reply) {
    const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(reply.get(), "result"));
    return s ? s : "";
  }
  rpcsrv_ctx srv_;
};

TEST_F(Ctrl, DumpToFileReplacesThePathNotWhatALinkLeadsTo) {
  // A file outside the folders, hard-linked into one of them: a dump to the
  // link must not write through it.
  const std::string victim = dir_ + "/victim.txt";
  const std::string path = dir_ + "/tmp/dump.json";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
  const std::string inline_dump = result(call("dumpcli", nullptr));
  ASSERT_FALSE(inline_dump.empty());
  EXPECT_EQ(result(call("dumpcli", path.c_str())), "Dump to file " + path + " done");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(path), inline_dump);
  // No temporary file stays behind.
  int files = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_ + "/tmp")) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1);
}

// A dump routine that, while it runs (after the command checked its path),
// swaps the folder of the path for a link to a folder outside.
std::string g_swap_folder;
std::string g_swap_target;
void dump_and_swap_folder(FILE *out) {
  std::filesystem::rename(g_swap_folder, g_swap_folder + ".old");
  EXPECT_EQ(symlink(g_swap_target.c_str(), g_swap_folder.c_str()), 0);
  fputs("{}", out);
}

TEST_F(Ctrl, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  g_swap_folder = dir_ + "/tmp/a";
  g_swap_target = outside;
  std::filesystem::create_directories(g_swap_folder);
  const std::string path = g_swap_folder + "/x.json";
  ctrl_set_mdns_dump(dump_and_swap_folder);
  JsonPtr reply = call("dumpmdns", path.c_str());
  ctrl_set_mdns_dump(nullptr);
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), ("Failed to open file " + path).c_str());
  EXPECT_FALSE(std::filesystem::exists(outside + "/x.json"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(Ctrl, ExportMakesItsFolders) {
  const std::string path = dir_ + "/tmp/a/b/cli.json";
  EXPECT_EQ(result(call("export", path.c_str())), "Dump to file " + path + " done");
  JsonPtr saved = parse(read_file(path).c_str());
  EXPECT_EQ(json_get_num(saved.get(), "hc"), 0);
  // A folder part that is a file cannot be made: logged, and refused.
  std::ofstream(dir_ + "/tmp/file") << "x";
  const std::string bad = dir_ + "/tmp/file/sub/cli.json";
  testing::internal::CaptureStderr();
  JsonPtr reply = call("export", bad.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), ("Failed to open file " + bad).c_str());
  EXPECT_NE(log.find("Fail to create directory " + dir_ + "/tmp/file/sub for export file, end\n"),
            std::string::npos)
      << log;
}

TEST_F(Ctrl, ImportsReadOnlyRegularFiles) {
  const std::string data = dir_ + "/tmp/dhcp.json";
  std::ofstream(data) << R"({"m":"02:00:00:00:00:01","v4":"192.168.1.10"})";
  EXPECT_EQ(result(call("dhcpimport", ("f " + data).c_str())), "Import successful");
  // A FIFO nobody writes would hold the control server for good.
  const std::string fifo = dir_ + "/tmp/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  JsonPtr reply = call("dhcpimport", ("f " + fifo).c_str());
  const cJSON *err = cJSON_GetObjectItemCaseSensitive(reply.get(), "error");
  EXPECT_EQ(json_get_num(err, "code"), -32603) << print(reply.get());
  EXPECT_STREQ(json_get_str(err, "message"), "Import data type 2, 1 failed with error code: -1");
}

// Whether text is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(const std::string &text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    int n;
    unsigned long cp;
    if (b < 0x80) {
      p++;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

// Names reach the store from devices on the LAN as any bytes; a reply is
// JSON text and so UTF-8, with U+FFFD for what is not.
TEST_F(Ctrl, RepliesAreUtf8WhateverTheStoreHolds) {
  const std::string name = "caf\xe9-\xff\xfe-\xed\xa0\x80-\xc0\xaf-ok-\xc3\xa9";
  JsonPtr rec(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(rec.get(), "m", "02:00:00:00:00:01");
  cJSON_AddStringToObject(rec.get(), "v4", "192.168.1.10");
  cJSON_AddStringToObject(rec.get(), "h", name.c_str());
  EXPECT_EQ(result(call("dhcpimport", ("d " + print(rec.get())).c_str())), "Import successful");
  for (const char *method : {"dumpnic", "dumphost", "dumpcli", "fulldumpcli"}) {
    SCOPED_TRACE(method);
    std::string raw;
    JsonPtr reply = call(method, nullptr, &raw);
    EXPECT_TRUE(valid_utf8(raw));
    const std::string text = result(reply);
    EXPECT_NE(text.find("caf\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd-"), std::string::npos) << text;
    EXPECT_NE(text.find("-ok-\xc3\xa9"), std::string::npos) << text;
  }
}

TEST(CtrlServer, OperationsOnNullAndRunningContexts) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(rpcsrv_init(nullptr, "127.0.0.1", 0), -1);
  EXPECT_EQ(rpcsrv_start(nullptr), -1);
  EXPECT_EQ(rpcsrv_trigger_termination(nullptr), -1);
  EXPECT_EQ(rpcsrv_wait_termination(nullptr), -1);
  EXPECT_EQ(rpcsrv_destroy(nullptr), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  // Each message at its level, in the order of the calls.
  size_t at = 0;
  for (const char *line :
       {"ERR ctrl.cpp", "RPC server context is NULL\n", "WARN ctrl.cpp",
        "Start RPC server with NULL context\n", "WARN ctrl.cpp",
        "Stop RPC server with NULL context\n", "WARN ctrl.cpp",
        "Wait RPC server with NULL context\n", "ERR ctrl.cpp", "RPC server context is NULL\n"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
  }

  // A server that runs answers 0 to a second start, and stops once.
  rpcsrv_ctx ctx;
  ASSERT_EQ(rpcsrv_init(&ctx, "127.0.0.1", 0), 0);
  ASSERT_EQ(rpcsrv_start(&ctx), 0);
  EXPECT_EQ(rpcsrv_start(&ctx), 0);
  EXPECT_EQ(rpcsrv_trigger_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_wait_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_wait_termination(&ctx), 0);
  EXPECT_EQ(rpcsrv_destroy(&ctx), 0);
}


// A loopback connection made by this process (or by a child running as
// uid) to a listener here: the accepted end's addresses as the server sees
// them.
struct Peer {
  int listener = -1, client = -1, accepted = -1;
  struct mg_addr rem {}, loc {};
  ~Peer() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) close(fd);
  }
};

void fill(struct mg_addr *a, const struct sockaddr_storage &ss) {
  memset(a, 0, sizeof *a);
  if (ss.ss_family == AF_INET) {
    const auto *s4 = reinterpret_cast<const struct sockaddr_in *>(&ss);
    memcpy(a->ip, &s4->sin_addr, 4);
    a->port = s4->sin_port;
  } else {
    const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    memcpy(a->ip, &s6->sin6_addr, 16);
    a->port = s6->sin6_port;
    a->is_ip6 = 1;
  }
}

// listen_family, listen on address text; the client connects with
// client_family to connect_text, as uid (-1: as this process).
void make_peer(Peer *p, int listen_family, const char *listen_text, int client_family,
               const char *connect_text, int uid) {
  struct sockaddr_storage ss {};
  socklen_t sl;
  if (listen_family == AF_INET) {
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, listen_text, &s4->sin_addr);
    sl = sizeof *s4;
  } else {
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, listen_text, &s6->sin6_addr);
    sl = sizeof *s6;
  }
  p->listener = socket(listen_family, SOCK_STREAM, 0);
  ASSERT_GE(p->listener, 0);
  ASSERT_EQ(bind(p->listener, reinterpret_cast<struct sockaddr *>(&ss), sl), 0);
  ASSERT_EQ(listen(p->listener, 4), 0);
  ASSERT_EQ(getsockname(p->listener, reinterpret_cast<struct sockaddr *>(&ss), &sl), 0);
  const uint16_t port = listen_family == AF_INET
                            ? reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port
                            : reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port;
  struct sockaddr_storage to {};
  socklen_t tl;
  if (client_family == AF_INET) {
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&to);
    s4->sin_family = AF_INET;
    s4->sin_port = port;
    inet_pton(AF_INET, connect_text, &s4->sin_addr);
    tl = sizeof *s4;
  } else {
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&to);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = port;
    inet_pton(AF_INET6, connect_text, &s6->sin6_addr);
    tl = sizeof *s6;
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t child = uid < 0 ? 0 : fork();
  ASSERT_GE(child, 0);
  if (uid >= 0 && child == 0) {
    // The client, as uid: connects, says so, and waits to be told to go.
    close(sv[0]);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    const int fd = socket(client_family, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&to), tl) != 0) _exit(3);
    char b = 'c';
    if (write(sv[1], &b, 1) != 1 || read(sv[1], &b, 1) < 0) _exit(4);
    _exit(0);
  }
  close(sv[1]);
  if (uid < 0) {
    p->client = socket(client_family, SOCK_STREAM, 0);
    ASSERT_EQ(connect(p->client, reinterpret_cast<struct sockaddr *>(&to), tl), 0);
  } else {
    char b;
    ASSERT_EQ(read(sv[0], &b, 1), 1);
  }
  struct sockaddr_storage rem {}, loc {};
  socklen_t rl = sizeof rem, ll = sizeof loc;
  p->accepted = accept(p->listener, reinterpret_cast<struct sockaddr *>(&rem), &rl);
  ASSERT_GE(p->accepted, 0);
  ASSERT_EQ(getsockname(p->accepted, reinterpret_cast<struct sockaddr *>(&loc), &ll), 0);
  fill(&p->rem, rem);
  fill(&p->loc, loc);
  if (uid >= 0) {
    // Looked up while the child still holds its end.
    p->client = sv[0];
    const int got = ctrl_peer_uid(&p->rem, &p->loc);
    char b = 'g';
    EXPECT_EQ(write(sv[0], &b, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, uid);
  }
}

TEST(CtrlPeer, UserOfALoopbackPeerFromTheKernelTables) {
  struct Case {
    int lf;
    const char *lt;
    int cf;
    const char *ct;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {AF_INET6, "::1", AF_INET6, "::1"},
      {AF_INET6, "::", AF_INET, "127.0.0.1"},           // an IPv4 peer of an IPv6 listener
      {AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1"},  // a mapped IPv6 peer
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ct);
    Peer p;
    ASSERT_NO_FATAL_FAILURE(make_peer(&p, k.lf, k.lt, k.cf, k.ct, -1));
    EXPECT_EQ(ctrl_peer_uid(&p.rem, &p.loc), static_cast<int>(geteuid()));
    // Our own end is not the peer's.
    EXPECT_EQ(ctrl_peer_uid(&p.loc, &p.rem), static_cast<int>(geteuid()));
    struct mg_addr other = p.rem;
    other.port = htons(static_cast<uint16_t>(ntohs(other.port) ^ 1));
    EXPECT_EQ(ctrl_peer_uid(&other, &p.loc), -1);
    if (geteuid() == 0) {
      Peer q;
      ASSERT_NO_FATAL_FAILURE(make_peer(&q, k.lf, k.lt, k.cf, k.ct, 65534));
    }
  }
}

// The server over real sockets, with its limits short.
class CtrlLimits : public Ctrl {
 protected:
  void SetUp() override {
    Ctrl::SetUp();
    if (HasFatalFailure()) return;
    srv_.limits.max_conns = 2;
    srv_.limits.request_ms = 300;
    srv_.limits.idle_ms = 1500;
    ASSERT_EQ(rpcsrv_start(&srv_), 0);
    for (int i = 0; i < 200 && srv_.port.load() == 0; i++) usleep(10000);
    ASSERT_NE(srv_.port.load(), 0);
  }
  int connect_srv() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv_.port.load()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    return fd;
  }
  // What arrives until the server closes, or "open" after ms.
  static std::string until_closed(int fd, int ms) {
    std::string out;
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return "open";
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

TEST_F(CtrlLimits, TimesConnectionsAndPeers) {
  // A request not whole in time is answered and closed; a connection with
  // nothing under way is closed when idle.
  const int slow = connect_srv();
  const int idle = connect_srv();
  ASSERT_EQ(write(slow, "{\"id\":1,", 8), 8);
  EXPECT_EQ(until_closed(slow, 3000),
            R"({"id":null,"error":{"code":-32603,"message":"Request not complete in time"}})");
  EXPECT_EQ(until_closed(idle, 3000), "");
  close(slow);
  close(idle);
  // Two places: a third client takes the longest idle one's place; with
  // both busy, it is refused.
  const int a = connect_srv();
  usleep(50000);
  const int b = connect_srv();
  usleep(50000);
  const int c = connect_srv();
  const std::string req = R"({"id":7,"method":"debuglevel","params":"6"})";
  ASSERT_EQ(write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  struct pollfd pc = {c, POLLIN, 0};
  ASSERT_EQ(poll(&pc, 1, 3000), 1);
  char buf[256];
  const ssize_t n = read(c, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            R"({"id":7,"result":"Success set debuglevel to 6"})");
  EXPECT_EQ(until_closed(a, 100), "");
  EXPECT_EQ(until_closed(b, 100), "open");
  ASSERT_EQ(write(b, "{", 1), 1);
  ASSERT_EQ(write(c, "{", 1), 1);
  usleep(100000);
  const int d = connect_srv();
  EXPECT_EQ(until_closed(d, 3000),
            R"({"id":null,"error":{"code":-32603,"message":"Too many connections"}})");
  close(d);
  // A peer of this process's own user may stop the server.
  const std::string stop = R"("id":8,"method":"stop"})";
  ASSERT_EQ(write(c, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  EXPECT_EQ(until_closed(c, 3000), R"({"id":8,"result":null})");
  for (int fd : {a, b, c}) close(fd);
}

}  // namespace
