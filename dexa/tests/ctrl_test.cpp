// The control server: its operations on a context, and the daemon's
// commands run on requests fed to a server context's method list, with the
// folders the file commands may use in a scratch folder (dumps written in
// place of links, folders swapped for links, FIFOs given to imports).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "clients/clients.h"
#include "helper/ua_parser.h"
#include "ctrl/ctrl.h"
#include "data_provider/lan_known.h"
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


// The list setters keep every entry they answer "Success" for: a list
// longer than the setter holds is refused whole, with what was refused, and
// the list stays as it was.
TEST_F(Ctrl, ListSettersTakeTheWholeListOrRefuseItSaying) {
  auto lan = [](int n) {
    std::string t;
    for (int i = 1; i <= n; i++)
      t += (i > 1 ? "," : "") + ("10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) +
                                  ".1/32");
    return t;
  };
  auto wan = [](int n) {
    std::string t;
    for (int i = 1; i <= n; i++) t += (i > 1 ? "," : "") + ("wan" + std::to_string(i));
    return t;
  };
  auto error_of = [](const JsonPtr &rep) {
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(rep.get(), "error");
    const char *m = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(e, "message"));
    return std::to_string(static_cast<int>(
               cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(e, "code")))) +
           " " + (m ? m : "");
  };
  // Taken whole up to the bound.
  EXPECT_EQ(result(call("lanset", lan(ITF_TEXT_MAX).c_str())),
            "Success set LAN interfaces to " + lan(ITF_TEXT_MAX));
  EXPECT_EQ(itf_list_count(ITF_KIND_LAN), ITF_TEXT_MAX);
  EXPECT_EQ(result(call("wanset", wan(DEXA_WAN_MAX).c_str())),
            "Success set WAN interfaces to " + wan(DEXA_WAN_MAX));
  EXPECT_EQ(config_wan_names().size(), static_cast<size_t>(DEXA_WAN_MAX));
  // Beyond it, refused, and nothing changes.
  EXPECT_EQ(result(call("lanset", "192.168.9.1/24")), "Success set LAN interfaces to 192.168.9.1/24");
  EXPECT_EQ(error_of(call("lanset", lan(ITF_TEXT_MAX + 1).c_str())),
            "-32602 LAN list of " + std::to_string(ITF_TEXT_MAX + 1) +
                " entries refused: at most " + std::to_string(ITF_TEXT_MAX) + " are taken");
  EXPECT_EQ(error_of(call("lanset", lan(20000).c_str())),
            "-32602 LAN list of 20000 entries refused: at most " + std::to_string(ITF_TEXT_MAX) +
                " are taken");
  EXPECT_EQ(itf_list_count(ITF_KIND_LAN), 1);
  EXPECT_EQ(result(call("wanset", "eth9")), "Success set WAN interfaces to eth9");
  EXPECT_EQ(error_of(call("wanset", wan(DEXA_WAN_MAX + 1).c_str())),
            "-32602 WAN list of 5 names refused: at most 4 are taken");
  EXPECT_EQ(error_of(call("wanset", ("eth0," + std::string(64, 'n')).c_str())),
            "-32602 WAN list refused: 1 names of 64 characters or more");
  EXPECT_EQ(config_wan_names(), std::vector<std::string>{"eth9"});
  // Tokens the setters never took (blanks, not addresses) are not counted.
  EXPECT_EQ(result(call("wanset", (wan(DEXA_WAN_MAX) + ", ,").c_str())),
            "Success set WAN interfaces to " + wan(DEXA_WAN_MAX) + ", ,");
  EXPECT_EQ(result(call("lanset", (lan(ITF_TEXT_MAX) + ",abc,,").c_str())),
            "Success set LAN interfaces to " + lan(ITF_TEXT_MAX) + ",abc,,");
  EXPECT_EQ(itf_list_count(ITF_KIND_LAN), ITF_TEXT_MAX);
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
       {"ERR listener.cpp", "RPC server context is NULL\n", "WARN listener.cpp",
        "Start RPC server with NULL context\n", "WARN listener.cpp",
        "Stop RPC server with NULL context\n", "WARN listener.cpp",
        "Wait RPC server with NULL context\n", "ERR listener.cpp", "RPC server context is NULL\n"}) {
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
    const int got_socket = ctrl_socket_peer_uid(p->accepted);
    char b = 'g';
    EXPECT_EQ(write(sv[0], &b, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, uid);
    EXPECT_EQ(got_socket, uid);
  }
}

// Whether the kernel's socket diagnostics can be asked here: not under
// qemu-user, which passes only a few netlink families on (the armhf unit
// tier); the router's own kernel answers.
bool sock_diag_here() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define SKIP_WITHOUT_SOCK_DIAG()                                                     \
  do {                                                                               \
    if (!sock_diag_here()) GTEST_SKIP() << "no netlink socket diagnostics here"; \
  } while (0)

TEST(CtrlPeer, UserOfALoopbackPeerFromTheKernelTables) {
  SKIP_WITHOUT_SOCK_DIAG();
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
      // An IPv6 socket connected through the mapped address to an IPv4
      // listener: the kernel answers for it in IPv6, with mapped addresses.
      {AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.ct);
    Peer p;
    ASSERT_NO_FATAL_FAILURE(make_peer(&p, k.lf, k.lt, k.cf, k.ct, -1));
    EXPECT_EQ(ctrl_peer_uid(&p.rem, &p.loc), static_cast<int>(geteuid()));
    EXPECT_EQ(ctrl_socket_peer_uid(p.accepted), static_cast<int>(geteuid()));
    EXPECT_EQ(ctrl_socket_peer_uid(p.listener), -1);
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

TEST(CtrlPeer, APeerThatShutItsSideKeepsItsUserAndOneThatClosedHasNone) {
  SKIP_WITHOUT_SOCK_DIAG();
  // Open at both ends: its user. Its sending side shut while it waits for
  // the answer (FIN_WAIT2, a socket still held): still its user, on an IPv4
  // and an IPv6 connection and on an IPv6 socket through the mapped address.
  // Then closed (kept by the kernel alone, no inode): none.
  struct Case {
    int lf;
    const char *lt;
    int cf;
    const char *ct;
  };
  for (const Case &k : {Case{AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
                        Case{AF_INET6, "::1", AF_INET6, "::1"},
                        Case{AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}}) {
    SCOPED_TRACE(k.ct);
    Peer p;
    ASSERT_NO_FATAL_FAILURE(make_peer(&p, k.lf, k.lt, k.cf, k.ct, -1));
    EXPECT_EQ(ctrl_peer_uid(&p.rem, &p.loc), static_cast<int>(geteuid()));
    ASSERT_EQ(shutdown(p.client, SHUT_WR), 0);
    usleep(20000);
    EXPECT_EQ(ctrl_peer_uid(&p.rem, &p.loc), static_cast<int>(geteuid()));
    EXPECT_EQ(ctrl_socket_peer_uid(p.accepted), static_cast<int>(geteuid()));
    close(p.client);
    p.client = -1;
    usleep(20000);
    EXPECT_EQ(ctrl_peer_uid(&p.rem, &p.loc), -1);
    EXPECT_EQ(ctrl_socket_peer_uid(p.accepted), -1);
  }
  // Closed before it was accepted: as the control server meets a client
  // that sent its request and went while the server was busy.
  for (const char *addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    const int family = strchr(addr, ':') ? AF_INET6 : AF_INET;
    Peer q;
    ASSERT_NO_FATAL_FAILURE(make_peer(&q, family, addr, family, addr, -1));
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    ASSERT_EQ(getsockname(q.listener, reinterpret_cast<struct sockaddr *>(&ss), &sl), 0);
    const int late = socket(family, SOCK_STREAM, 0);
    ASSERT_EQ(connect(late, reinterpret_cast<struct sockaddr *>(&ss), sl), 0);
    ASSERT_EQ(write(late, "{}", 2), 2);
    close(late);
    usleep(20000);
    struct sockaddr_storage rem {}, loc {};
    socklen_t rl = sizeof rem, ll = sizeof loc;
    const int fd = accept(q.listener, reinterpret_cast<struct sockaddr *>(&rem), &rl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&loc), &ll), 0);
    struct mg_addr r, l;
    fill(&r, rem);
    fill(&l, loc);
    EXPECT_EQ(ctrl_peer_uid(&r, &l), -1);
    EXPECT_EQ(ctrl_socket_peer_uid(fd), -1);
    close(fd);
  }
}

TEST(CtrlPeer, TheKernelAnswersForAListener) {
  SKIP_WITHOUT_SOCK_DIAG();
  struct Case {
    int family;
    const char *listen, *connect;
  };
  for (const Case &k : {Case{AF_INET6, "::1", "::1"}, Case{AF_INET, "0.0.0.0", "127.0.0.1"},
                        Case{AF_INET6, "::", "::1"}}) {
    SCOPED_TRACE(k.listen);
    Peer p;
    ASSERT_NO_FATAL_FAILURE(make_peer(&p, k.family, k.listen, k.family, k.connect, -1));
    struct sockaddr_storage ss {};
    socklen_t sl = sizeof ss;
    ASSERT_EQ(getsockname(p.listener, reinterpret_cast<struct sockaddr *>(&ss), &sl), 0);
    struct mg_addr a;
    fill(&a, ss);
    EXPECT_TRUE(ctrl_peer_lookup_works(&a));
    // A listener is no peer.
    struct mg_addr none {};
    none.is_ip6 = a.is_ip6;
    EXPECT_EQ(ctrl_peer_uid(&a, &none), -1);
    a.port = htons(static_cast<uint16_t>(ntohs(a.port) ^ 1));
    EXPECT_FALSE(ctrl_peer_lookup_works(&a));
  }
}

// The server's loop run here, step by step, over real loopback sockets:
// each client's user is the one the test gives its port, and time is the
// test's.
class CtrlShares : public Ctrl {
 protected:
  void SetUp() override {
    Ctrl::SetUp();
    if (HasFatalFailure()) return;
    srv_.limits.max_conns = 4;
    srv_.limits.conn_buf = 4096;
    srv_.limits.pool_buf = 32768;
    srv_.peer_uid = [](void *arg, const struct mg_addr *peer, const struct mg_addr *) {
      auto *self = static_cast<CtrlShares *>(arg);
      const auto it = self->uids_.find(ntohs(peer->port));
      return it == self->uids_.end() ? -1 : it->second;
    };
    srv_.peer_uid_arg = this;
    srv_.clock = [] { return g_now; };
    g_now = 1000;
    mg_mgr_init(&mgr_);
    listener_ = rpcsrv_listen(&srv_, &mgr_);
    ASSERT_NE(listener_, nullptr);
  }
  void TearDown() override {
    mg_mgr_free(&mgr_);
    EXPECT_EQ(srv_.pool_used, 0u);
    for (int fd : fds_) close(fd);
    Ctrl::TearDown();
  }
  void run(int times = 3) {
    for (int i = 0; i < times; i++) mg_mgr_poll(&mgr_, 0);
  }
  // A client of uid, accepted.
  int client(int uid) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const struct sockaddr *>(&addr()), sizeof(addr())), 0);
    struct sockaddr_in me {};
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &ml);
    uids_[ntohs(me.sin_port)] = uid;
    fds_.push_back(fd);
    struct pollfd pl = {listener_->fd, POLLIN, 0};
    poll(&pl, 1, 1000);
    run();
    return fd;
  }
  const struct sockaddr_in &addr() {
    static struct sockaddr_in sa;
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = listener_->loc.port;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  static void put(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // What the server sent fd, and whether it has closed it.
  static std::string got(int fd, bool *closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    for (;;) {
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (closed && (n == 0 || (n < 0 && errno != EAGAIN))) *closed = true;
      return out;
    }
  }
  // The server's state of the connection whose client is fd.
  rpcsrv_conn_view view(int fd) {
    struct sockaddr_in me {};
    socklen_t ml = sizeof me;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &ml);
    rpcsrv_conn_view v{-9, false, 0, 0, 0, false};
    for (struct mg_connection *c = mgr_.conns; c != nullptr; c = c->next)
      if (c->is_accepted && c->rem.port == me.sin_port) rpcsrv_conn_view_of(c, &v);
    return v;
  }
  static uint64_t g_now;
  struct mg_mgr mgr_;
  struct mg_connection *listener_ = nullptr;
  std::map<int, int> uids_;
  std::vector<int> fds_;
};
uint64_t CtrlShares::g_now = 0;

const char kTooMany[] = R"({"id":null,"error":{"code":-32603,"message":"Too many connections"}})";
// What any user may ask: an inline dump (of the mDNS store, empty here).
const char kServed[] = R"({"id":1,"result":""})";
const char kAsk[] = R"({"id":1,"method":"dumpmdns"})";

TEST_F(CtrlShares, TheUserHoldingMostGivesWayItsLongestRequestFirst) {
  // User 1000 takes every place with requests it never finishes.
  std::vector<int> hog;
  for (int i = 0; i < 4; i++) {
    hog.push_back(client(1000));
    put(hog.back(), "{\"id\":1,");
    g_now += 100;
    run();
  }
  EXPECT_EQ(view(hog[0]).uid, 1000);
  // Root comes first: the request under way longest gives way.
  const int root = client(0);
  EXPECT_TRUE(view(root).admitted);
  bool closed = false;
  EXPECT_EQ(got(hog[0], &closed), kTooMany);
  EXPECT_TRUE(closed);
  put(root, kAsk);
  run();
  EXPECT_EQ(got(root), kServed);
  // The hog, holding most, is refused; another user holding none is let in
  // (3 against 1 of root's: the hog gives way again), and root, idle, keeps
  // its place.
  const int more = client(1000);
  EXPECT_EQ(got(more, &closed), kTooMany);
  EXPECT_FALSE(view(more).admitted);
  const int other = client(2000);
  EXPECT_TRUE(view(other).admitted);
  EXPECT_EQ(got(hog[1], &closed), kTooMany);
  EXPECT_TRUE(closed);
  // 2 of the hog, 1 of root, 1 of 2000 with a request under way: 2000's
  // second is refused (it would hold as many as the hog); a third user
  // holding none takes the hog's place.
  put(other, "{\"id\":1,");
  run();
  const int other2 = client(2000);
  EXPECT_FALSE(view(other2).admitted);
  const int third = client(3000);
  EXPECT_TRUE(view(third).admitted);
  EXPECT_EQ(got(hog[2], &closed), kTooMany);
  EXPECT_TRUE(view(root).admitted);
  put(other, std::string(kAsk).substr(8));
  run();
  EXPECT_EQ(got(other), kServed);
  // With the hog down to one, a newcomer of 2000 takes the place of its own
  // idle connection.
  const int other3 = client(2000);
  EXPECT_TRUE(view(other3).admitted);
  got(other, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(CtrlShares, AnIdlePlaceIsTakenOnlyFromItsOwnUserOrOneHoldingMore) {
  const int root = client(0);
  std::vector<int> hog;
  for (int i = 0; i < 3; i++) {
    hog.push_back(client(65534));
    put(hog.back(), "{");
    run();
  }
  // The hog holds 3 with requests under way: it may not take root's idle
  // place.
  const int more = client(65534);
  EXPECT_FALSE(view(more).admitted);
  EXPECT_TRUE(view(root).admitted);
  // A user's own idle connection gives its place to that user's newcomer.
  for (int fd : hog) put(fd, "}");
  run();
  const int again = client(65534);
  EXPECT_TRUE(view(again).admitted);
  bool closed = false;
  got(hog[0], &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(view(root).admitted);
}

TEST_F(CtrlShares, PeersWithNoUserAreOneShareAndGiveWayToRoot) {
  // Clients whose user is unknown (other machines, or gone): one share.
  std::vector<int> anon;
  for (int i = 0; i < 4; i++) {
    anon.push_back(client(-1));
    put(anon.back(), "{");
    run();
  }
  EXPECT_EQ(view(anon[0]).uid, -1);
  EXPECT_FALSE(view(client(-1)).admitted);
  // dexa's own user counts as root.
  const int own = client(static_cast<int>(geteuid()));
  EXPECT_TRUE(view(own).admitted);
}

TEST_F(CtrlShares, TheSharedPoolGivesWayToAUserDrawingLess) {
  // The hog's four large requests, unfinished, spend the pool (4 KiB each
  // of their own, 32 KiB shared).
  std::vector<int> hog;
  const std::string head =
      "{\"id\":1,\"method\":\"debuglevel\",\"params\":\"" + std::string(30000, 'x');
  for (int i = 0; i < 3; i++) {
    hog.push_back(client(1000));
    put(hog.back(), head);
    run(40);
  }
  EXPECT_GE(srv_.pool_used, srv_.limits.pool_buf);
  // Root's request of 20 KB is read whole all the same, and answered.
  const int root = client(0);
  const std::string big = "{\"id\":1,\"method\":\"debuglevel\",\"params\":\"" +
                          std::string(20000, '6') + "\"}";
  put(root, big);
  std::string reply;
  for (int i = 0; i < 200 && reply.empty(); i++) {
    run(1);
    reply = got(root);
  }
  EXPECT_EQ(reply, R"({"id":1,"error":{"code":-32602,"message":"Invalid debuglevel"}})");
  int gave_way = 0;
  for (int fd : hog) {
    bool closed = false;
    if (got(fd, &closed) == kTooMany && closed) gave_way++;
  }
  EXPECT_GE(gave_way, 1);
  // The server's buffers stayed within their bounds.
  EXPECT_LE(srv_.pool_used, srv_.limits.pool_buf + MG_MAX_RECV_SIZE);
}


// A uaimport of n lines with the id id, many turns of the import long.
std::string ua_import(int id, int n) {
  std::string r = "{\"id\":" + std::to_string(id) + ",\"method\":\"uaimport\",\"params\":\"d ";
  for (int i = 0; i < n; i++) {
    char line[160];
    snprintf(line, sizeof line,
             "[1700000000] 192.168.7.%d, 02:00:00:07:%02X:%02X, Mozilla/5.0 (Linux; Android 14; "
             "Pixel %d)\\n",
             i % 250 + 2, i >> 8 & 255, i & 255, i % 9);
    r += line;
  }
  return r + "\"}";
}

TEST_F(CtrlShares, ARequestWaitingBehindAnImportIsNotLateAndAClientSlowToSendIs) {
  ASSERT_EQ(ua_global_init(), 0);
  // Root's long import, and its next request pipelined behind it, the
  // rest of which comes while the import is under way: that request waits
  // for the server, however long the import takes by the server's clock.
  const int fd = client(0);
  put(fd, ua_import(1, 3000) + R"({"id":2,"method":"filter)");
  for (int i = 0; i < 2000 && !view(fd).importing; i++) run(1);
  ASSERT_TRUE(view(fd).importing);
  put(fd, R"(wan","params":"1"})");
  // Nobody else sends a thing: a slow client, its request begun.
  const int slow = client(1001);
  put(slow, R"({"id":3,"method":"debugl)");
  run(3);
  std::string seen;
  int turns = 0;
  while (seen.find("\"id\":2") == std::string::npos && turns++ < 2000) {
    g_now += srv_.limits.request_ms / 4;  // each turn takes long
    run(1);
    rpcsrv_import_turn(&mgr_);
    seen += got(fd);
  }
  EXPECT_NE(seen.find(R"({"id":1,"result":"Import successful"})"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"({"id":2,"result":"Success set filter_wan to 1"})"), std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("not complete"), std::string::npos) << seen;
  // The import took many turns, the slow client's time ran out meanwhile.
  EXPECT_GT(turns, 8);
  bool closed = false;
  EXPECT_EQ(got(slow, &closed),
            R"({"id":null,"error":{"code":-32603,"message":"Request not complete in time"}})");
}


// How many times needle occurs in text.
size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST_F(CtrlShares, AUsersPipelinedRequestsAreServedOneATurnWithRootFirst) {
  // User 1000 pipelines 40 dumps on each of two connections, all in one
  // write; root and another user send one request each at the same time.
  const int a = client(1000), b = client(1000), other = client(2000), root = client(0);
  std::string many;
  for (int i = 0; i < 40; i++) many += R"({"id":7,"method":"dumpitf"})";
  put(a, many);
  put(b, many);
  put(other, kAsk);
  put(root, R"({"id":1,"method":"showconf"})");
  // One turn reads everything and serves: root's request, the other
  // user's, and one of user 1000's 80; the next writes the replies.
  mg_mgr_poll(&mgr_, 0);
  mg_mgr_poll(&mgr_, 0);
  EXPECT_NE(got(root).find("Controller port"), std::string::npos);
  EXPECT_EQ(got(other), kServed);
  std::string seen = got(a) + got(b);
  EXPECT_LE(count_of(seen, "\"id\":7"), 2u) << seen.size();
  // One of the user's requests a turn, its connections in turn, until all
  // 80 are answered; root's next request is answered in the turn it comes.
  int turns = 0;
  while (count_of(seen, "\"id\":7") < 80 && turns++ < 400) {
    const size_t before = count_of(seen, "\"id\":7");
    if (turns == 20) put(root, R"({"id":2,"method":"showconf"})");
    mg_mgr_poll(&mgr_, 0);
    const std::string now_a = got(a), now_b = got(b);
    seen += now_a + now_b;
    EXPECT_LE(count_of(seen, "\"id\":7"), before + 1) << turns;
    if (turns == 21) {
      EXPECT_NE(got(root).find("\"id\":2"), std::string::npos);
      EXPECT_LT(count_of(seen, "\"id\":7"), 30u);
    }
  }
  EXPECT_EQ(count_of(seen, "\"id\":7"), 80u);
  EXPECT_GE(turns, 78);
}

// Sends text on fd from a thread of its own (a large request outgrows the
// socket's buffers); join before the text goes.
std::thread send_all(int fd, const std::string &text) {
  return std::thread([fd, &text] {
    size_t done = 0;
    while (done < text.size()) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
  });
}

// A request of method with the parameter "d " + data (data JSON text,
// escaped as a JSON string).
std::string data_request(int id, const char *method, const std::string &data) {
  JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(req.get(), "id", id);
  cJSON_AddStringToObject(req.get(), "method", method);
  cJSON_AddStringToObject(req.get(), "params", ("d " + data).c_str());
  return print(req.get());
}

// n DHCP records of MACs 02:00:00:<tag>:..: one JSON array.
std::string dhcp_records(int tag, int n) {
  std::string r = "[";
  for (int i = 0; i < n; i++) {
    char rec[128];
    snprintf(rec, sizeof rec, R"(%s{"m":"02:00:00:%02X:%02X:%02X","v4":"192.168.9.%d","h":"pc%d"})",
             i ? "," : "", tag, i >> 8 & 255, i & 255, i % 250 + 2, i);
    r += rec;
  }
  return r + "]";
}

// n findings of the identification tool: {"gns":[[address, name, ...,
// MAC], ...]}.
std::string hostor_findings(int n) {
  std::string r = R"({"gns":[)";
  for (int i = 0; i < n; i++) {
    char f[128];
    snprintf(f, sizeof f, R"(%s["192.168.8.%d","h%d",0,0,"02:00:00:08:%02X:%02X"])", i ? "," : "",
             i % 250 + 2, i, i >> 8 & 255, i & 255);
    r += f;
  }
  return r + "]}";
}

TEST_F(CtrlShares, EveryImportGoesInPiecesWithRootAnsweredBetween) {
  ua_global_free();  // (as another test of this program may have left it)
  ASSERT_EQ(ua_global_init(), 0);
  srv_.limits.max_conns = 16;
  srv_.limits.conn_buf = RPCSRV_CONN_BUF;
  srv_.limits.pool_buf = RPCSRV_POOL_BUF;
  struct Case {
    int uid;
    std::string request;
  };
  // (Imports are root's and dexa's own user's.)
  const int own = static_cast<int>(geteuid());
  const Case cases[] = {
      {0, data_request(5, "dhcpimport", dhcp_records(1, 2000))},
      {own, data_request(5, "hostorimport", hostor_findings(2000))},
      {0, ua_import(5, 2000)},
  };
  for (const Case &k : cases) {
    const int fd = client(k.uid);
    std::thread writer = send_all(fd, k.request);
    for (int i = 0; i < 20000 && !view(fd).importing; i++) mg_mgr_poll(&mgr_, 1);
    writer.join();
    ASSERT_TRUE(view(fd).importing) << k.request.substr(0, 40);
    // Root's request, sent while the import is under way, is answered
    // between two of its pieces.
    const int root = client(0);
    put(root, R"({"id":1,"method":"showconf"})");
    std::string root_reply, reply;
    int pieces = 0, pieces_before_root = -1;
    for (int polls = 0; reply.empty() && polls < 5000; polls++) {
      if (rpcsrv_import_turn(&mgr_)) pieces++;
      mg_mgr_poll(&mgr_, 0);
      reply = got(fd);
      if (root_reply.empty()) {
        root_reply = got(root);
        if (!root_reply.empty()) pieces_before_root = pieces;
      }
    }
    EXPECT_EQ(reply, R"({"id":5,"result":"Import successful"})") << k.request.substr(0, 40);
    EXPECT_NE(root_reply.find("Controller port"), std::string::npos);
    // 2,000 records in pieces of at most 64: more than 30 turns, root's
    // answer within the first few.
    EXPECT_GE(pieces, 30) << k.request.substr(0, 40);
    EXPECT_GE(pieces_before_root, 0);
    EXPECT_LE(pieces_before_root, 3);
  }
}

const char kDenied[] = "Permission denied: %s is taken only from root or dexa's user";

TEST_F(CtrlShares, WhoMayCallWhatIsTheTablesSayAndNoUserWritesALease) {
  // A user's lease of the printer's address to its own MAC: refused, and
  // no lease noted; root's is taken.
  const std::string lease = R"({"m":"02:00:00:0A:0B:0C","v4":"192.168.1.50","h":"printer"})";
  struct Case {
    const char *method;
    std::string params;  // "-": none
    bool user_may;
  };
  const Case cases[] = {
      {"dhcpimport", "d " + lease, false},
      {"dhcpimport", "d [" + lease + "]", false},
      {"dhcpimport", "j " + lease, false},
      {"dhcpimport", " f /nowhere", false},
      {"uaimport", "f /nowhere", false},
      {"hostorimport", "f /nowhere", false},
      {"mnlimport", "f /nowhere", false},
      {"showconf", "/nowhere", false},
      {"export", "/nowhere", false},
      {"debuglevel", "6", false},
      {"stop", "-", false},
      // What writes the store or a setting, in every form.
      {"filterwan", "0", false},
      {"lanset", "10.99.0.1/24", false},
      {"wanset", "eth9", false},
      {"rescanitf", "-", false},
      {"uaimport", "d [1700000000] 192.168.1.9, 02:00:00:0A:0B:0D, Mozilla/5.0", false},
      {"uaimport", R"(j {"m":"02:00:00:0A:0B:0D","ua":"Mozilla/5.0","v4":"192.168.1.9"})", false},
      {"hostorimport", "d {}", false},
      {"mnlimport", R"(d {"mac":"02:00:00:0A:0B:0E","ip":"192.168.1.51"})", false},
      {"dhcpimport", "x", false},
      {"scan", "192.168.1.9", false},
      {"connect", "02:00:00:0A:0B:0F,192.168.1.52", false},
      {"disconnect", "02:00:00:0A:0B:0F", false},
      {"delete", "02:00:00:0A:0B:0F", false},
      {"delete", "all", false},
      // What stays open to every user: the dumps answered inline.
      {"showconf", "-", true},
      {"dumpcli", "", true},
      {"dumpnic", "-", true},
      {"dumpitf", "-", true},
  };
  const int user = client(1000);
  for (const Case &k : cases) {
    JsonPtr req(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(req.get(), "id", 3);
    cJSON_AddStringToObject(req.get(), "method", k.method);
    if (k.params != "-") cJSON_AddStringToObject(req.get(), "params", k.params.c_str());
    put(user, print(req.get()));
    std::string reply;
    for (int i = 0; i < 50 && reply.empty(); i++) {
      rpcsrv_import_turn(&mgr_);
      mg_mgr_poll(&mgr_, 1);
      reply = got(user);
    }
    char denied[160];
    snprintf(denied, sizeof denied, kDenied, k.method);
    EXPECT_FALSE(reply.empty()) << k.method << " " << k.params;
    EXPECT_EQ(reply.find(denied) == std::string::npos, k.user_may) << k.method << " " << k.params
                                                                   << ": " << reply;
  }
  EXPECT_FALSE(lan_known("02:00:00:0A:0B:0C"));
  const int root = client(0);
  put(root, data_request(4, "dhcpimport", lease));
  run();
  EXPECT_EQ(got(root), R"({"id":4,"result":"Import successful"})");
  EXPECT_TRUE(lan_known("02:00:00:0A:0B:0C"));
}

TEST_F(CtrlShares, ALargeRequestIsReadInLargePieces) {
  srv_.limits.conn_buf = RPCSRV_CONN_BUF;
  srv_.limits.pool_buf = RPCSRV_POOL_BUF;
  const int fd = client(0);
  const std::string big = "{\"id\":1,\"method\":\"debuglevel\",\"params\":\"" +
                          std::string(1000000, '6') + "\"}";
  std::thread writer([&] {
    size_t done = 0;
    while (done < big.size()) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t n = send(fd, big.data() + done, big.size() - done, MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
  });
  // The turns that found something to read (not those that waited for the
  // writer).
  auto unread = [&] {
    int n = 0;
    for (struct mg_connection *c = mgr_.conns; c != nullptr; c = c->next)
      if (c->is_accepted && ioctl(c->fd, FIONREAD, &n) == 0 && n > 0) return true;
    return false;
  };
  std::string reply;
  int turns = 0, polls = 0;
  while (reply.empty() && polls++ < 100000) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 1);
    if (unread()) turns++;
    mg_mgr_poll(&mgr_, 1);
    reply = got(fd);
  }
  writer.join();
  EXPECT_EQ(reply, R"({"id":1,"error":{"code":-32602,"message":"Invalid debuglevel"}})");
  // Some 16 turns of 64 KB, not 500 of 2 KB.
  EXPECT_LT(turns, 160);
}

// The server over real sockets, with its limits short.
class CtrlLimits : public Ctrl {
 protected:
  void SetUp() override {
    Ctrl::SetUp();
    if (HasFatalFailure()) return;
    srv_.limits.max_conns = 2;
    srv_.limits.request_ms = request_ms_;
    srv_.limits.idle_ms = idle_ms_;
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
  int request_ms_ = 300;
  int idle_ms_ = 1500;
  // How long a wait for what the server is to do lasts at most: it ends
  // when the server does it; only a server that never does reaches it.
  static constexpr int kEventMs = 30000;
};

// The same server with time limits no test reaches, however late a busy
// machine runs it: what a connection's place depends on is the order of
// the clients, not the clock.
class CtrlPlaces : public CtrlLimits {
 protected:
  CtrlPlaces() { request_ms_ = idle_ms_ = 600000; }
};

TEST_F(CtrlLimits, TimesConnectionsAndPeers) {
  SKIP_WITHOUT_SOCK_DIAG();
  // A request not whole in time is answered and closed; a connection with
  // nothing under way is closed when idle.
  const int slow = connect_srv();
  const int idle = connect_srv();
  ASSERT_EQ(write(slow, "{\"id\":1,", 8), 8);
  EXPECT_EQ(until_closed(slow, kEventMs),
            R"({"id":null,"error":{"code":-32603,"message":"Request not complete in time"}})");
  EXPECT_EQ(until_closed(idle, kEventMs), "");
  close(slow);
  close(idle);
}

TEST_F(CtrlPlaces, TakesTheLongestIdleOnesPlaceAndRefusesWhenAllAreBusy) {
  SKIP_WITHOUT_SOCK_DIAG();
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
  ASSERT_EQ(poll(&pc, 1, kEventMs), 1);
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
  EXPECT_EQ(until_closed(d, kEventMs),
            R"({"id":null,"error":{"code":-32603,"message":"Too many connections"}})");
  close(d);
  // A peer of this process's own user may stop the server. (Its answer is
  // read as it comes: the connection, idle afterwards, is closed only by
  // the idle limit, which this server's clients never reach.)
  const std::string stop = R"("id":8,"method":"stop"})";
  ASSERT_EQ(write(c, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  const std::string stopped = R"({"id":8,"result":null})";
  std::string got;
  while (got.size() < stopped.size()) {
    ASSERT_EQ(poll(&pc, 1, kEventMs), 1) << got;
    const ssize_t m = read(c, buf, sizeof buf);
    ASSERT_GT(m, 0) << got;
    got.append(buf, static_cast<size_t>(m));
  }
  EXPECT_EQ(got, stopped);
  for (int fd : {a, b, c}) close(fd);
}


// The server's own loop, run here, with the kernel's socket diagnostics
// asked for each connection's user. Nobody's client sends a request that
// writes a file and resets its connection (SO_LINGER 0) before the server
// accepts it: the request stays readable on the accepted socket and the
// connection's four addresses are free. Root's client then connects from
// the same port before the accept. Whatever the order of the two in the
// accept queue, nobody's request must not run as root; root's is served.
class CtrlResetPeer : public Ctrl {
 protected:
  void SetUp() override {
    Ctrl::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0 || !sock_diag_here()) GTEST_SKIP() << "needs root and sock_diag";
    mg_mgr_init(&mgr_);
    listener_ = rpcsrv_listen(&srv_, &mgr_);
    ASSERT_NE(listener_, nullptr);
  }
  void TearDown() override {
    if (listener_ != nullptr) mg_mgr_free(&mgr_);
    Ctrl::TearDown();
  }
  struct sockaddr_in server() const {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = listener_->loc.port;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
  }
  // A client of uid that sends req from port (0: any) and resets; the port
  // it used.
  uint16_t reset_client(int uid, uint16_t port, const std::string &req) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const struct sockaddr_in to = server();
    const pid_t child = fork();
    if (child == 0) {
      close(sv[0]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      struct sockaddr_in me {};
      me.sin_family = AF_INET;
      me.sin_port = htons(port);
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me) != 0) _exit(3);
      if (connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) != 0) _exit(4);
      if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) _exit(5);
      socklen_t ml = sizeof me;
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &ml);
      const struct linger lg = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(fd);  // a reset: the connection's addresses are free at once
      const uint16_t used = ntohs(me.sin_port);
      if (write(sv[1], &used, sizeof used) != sizeof used) _exit(6);
      _exit(0);
    }
    close(sv[1]);
    uint16_t used = 0;
    EXPECT_EQ(read(sv[0], &used, sizeof used), static_cast<ssize_t>(sizeof used));
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return used;
  }
  // Root's client from port, connected (not yet accepted).
  int root_client(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in me {};
    me.sin_family = AF_INET;
    me.sin_port = htons(port);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0) << strerror(errno);
    const struct sockaddr_in to = server();
    EXPECT_EQ(connect(fd, reinterpret_cast<const struct sockaddr *>(&to), sizeof to), 0)
        << strerror(errno);
    return fd;
  }
  // Runs the loop until fd has a whole reply (or the deadline).
  std::string reply_to(int fd) {
    std::string out;
    for (int i = 0; i < 2000; i++) {
      mg_mgr_poll(&mgr_, 5);
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      JsonPtr j(cJSON_ParseWithLength(out.data(), out.size()), cJSON_Delete);
      if (j) return out;
    }
    return out;
  }
  struct mg_mgr mgr_;
  struct mg_connection *listener_ = nullptr;
};

TEST_F(CtrlResetPeer, ARequestLeftByAResetClientDoesNotRunAsTheNextConnectionsUser) {
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const std::string planted = dir_ + "/tmp/planted-" + std::to_string(k) + ".json";
    const std::string honest = dir_ + "/tmp/root-" + std::to_string(k) + ".json";
    const uint16_t port = reset_client(
        65534, 0, R"({"id":1,"method":"dumpcli","params":")" + planted + R"("})");
    ASSERT_NE(port, 0);
    // Root's client takes the same four addresses, its request not yet sent.
    const int root = root_client(port);
    const std::string ask = R"({"id":2,"method":"dumpcli","params":")" + honest + R"("})";
    ASSERT_EQ(write(root, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    EXPECT_EQ(reply_to(root), R"({"id":2,"result":"Dump to file )" + honest + R"( done"})");
    EXPECT_TRUE(std::filesystem::exists(honest));
    EXPECT_FALSE(std::filesystem::exists(planted));
    close(root);
  }
}

}  // namespace
