// Files, control lines, local sockets, processes, modules, programs, checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "tempfiles.h"
#include "utils.h"

namespace {

// ---- files

TEST(Files, ReadHead) {
  TempDir d;
  write_file(d.file("four"), "abcd");
  char buf[4];
  EXPECT_EQ(file_read_head(d.file("four").c_str(), buf, sizeof(buf)), 4);
  // A 4-byte buffer holds only "abc" and its terminating zero, yet the call still returns 4. The
  // count is what was read from the file, not the length stored in buf.
  EXPECT_STREQ(buf, "abc");
  char big[16];
  EXPECT_EQ(file_read_head(d.file("four").c_str(), big, sizeof(big)), 4);
  EXPECT_STREQ(big, "abcd");
  write_file(d.file("empty"), "");
  EXPECT_EQ(file_read_head(d.file("empty").c_str(), big, sizeof(big)), 0);
  EXPECT_STREQ(big, "");
  EXPECT_EQ(file_read_head(d.file("missing").c_str(), big, sizeof(big)), -1);
  // Each failure, whether a missing file or a folder, returns -1, while an empty file returns 0
  // with buf set to an empty string.
  EXPECT_EQ(file_read_head(d.path().c_str(), big, sizeof(big)), -1);  // a folder cannot be read
}

// The data is 300 bytes with a zero byte at offset 150. Getting back the full string shows the
// zero does not end the read.
TEST(Files, ReadAll) {
  TempDir d;
  std::string data;
  for (int i = 0; i < 300; i++) data += static_cast<char>('a' + i % 26);
  data[150] = '\0';
  write_file(d.file("f"), data);
  std::string out = "old";
  // out held "old" before the call and must come back equal to data, so a successful read replaces
  // out rather than appending to it.
  EXPECT_EQ(file_read_all(d.file("f").c_str(), &out), 0);
  EXPECT_EQ(out, data);
  write_file(d.file("empty"), "");
  EXPECT_EQ(file_read_all(d.file("empty").c_str(), &out), 0);
  EXPECT_EQ(out, "");
  out = "kept";
  // On failure the call returns -1 and leaves out exactly as it was.
  EXPECT_EQ(file_read_all(d.file("missing").c_str(), &out), -1);
  EXPECT_EQ(out, "kept");
}

// A match comes back with its newline kept ("abc 1\n"). The final line has no newline, so it comes
// back without one.
TEST(Files, FindLine) {
  TempDir d;
  write_file(d.file("f"), "ab\nabc 1\nabc 2\nlast abc");
  std::optional<std::string> line;
  EXPECT_EQ(file_find_line(d.file("f").c_str(), "abc", &line), 0);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "abc 1\n");
  line.reset();
  EXPECT_EQ(file_find_line(d.file("f").c_str(), "last", &line), 0);
  EXPECT_EQ(line.value_or("?"), "last abc");
  line.reset();
  // When the file is read but no line matches, the call returns 0 and sets no value. A missing
  // file is told apart by returning 1.
  EXPECT_EQ(file_find_line(d.file("f").c_str(), "abcd", &line), 0);
  EXPECT_FALSE(line.has_value());
  EXPECT_EQ(file_find_line(d.file("missing").c_str(), "a", &line), 1);
  EXPECT_FALSE(line.has_value());
}

// The destination comes first in the argument list. The 5000-byte destination is shortened to the
// 1503 bytes copied (1500 x's plus "end").
TEST(Files, CopyFile) {
  TempDir d;
  std::string data(1500, 'x');
  data += "end";
  write_file(d.file("src"), data);
  write_file(d.file("dst"), std::string(5000, 'y'));
  EXPECT_EQ(copy_file(d.file("dst").c_str(), d.file("src").c_str()), 1503);
  EXPECT_EQ(read_file(d.file("dst")), data);
  EXPECT_EQ(copy_file(d.file("dst").c_str(), d.file("missing").c_str()), -1);
  // Failures differ by side: -1 when the source cannot be opened, -2 when the destination cannot
  // be created because its folder does not exist.
  EXPECT_EQ(copy_file(d.file("no/dir/dst").c_str(), d.file("src").c_str()), -2);
}

TEST(Files, ProcWriteLine) {
  TempDir d;
  std::string ctl = d.file("ctl");
  write_file(ctl, "previous contents here");
  // One write, no newline, no truncation (a /proc file takes it whole).
  EXPECT_EQ(proc_write_line(ctl.c_str(), "set-bw-mbps %d %d", 0, 300), 17);
  // The 17 bytes of "set-bw-mbps 0 300" cover the first 17 of the old 22 bytes. The old tail "
  // here" is left in place.
  EXPECT_EQ(read_file(ctl), "set-bw-mbps 0 300 here");
  // Outside text goes in as a value: format characters in it stay text.
  write_file(ctl, "");
  // 7 is the length of the literal text "50%s %n", since its percent signs are not expanded.
  EXPECT_EQ(proc_write_line(ctl.c_str(), "%s", "50%s %n"), 7);
  EXPECT_EQ(read_file(ctl), "50%s %n");
  // A line that does not fit is not cut: nothing is written.
  write_file(ctl, "");
  // 511 characters is the largest line accepted. One character more, added by the "!", makes the
  // call return -1.
  std::string longest(511, 'a');
  EXPECT_EQ(proc_write_line(ctl.c_str(), "%s", longest.c_str()), 511);
  EXPECT_EQ(read_file(ctl), longest);
  write_file(ctl, "");
  EXPECT_EQ(proc_write_line(ctl.c_str(), "%s!", longest.c_str()), -1);
  EXPECT_EQ(read_file(ctl), "");
  // No format: nothing to write.
  EXPECT_EQ(proc_write_line(ctl.c_str(), nullptr), 0);
  // The file is never created.
  EXPECT_EQ(proc_write_line(d.file("missing").c_str(), "x"), -1);
  EXPECT_FALSE(path_exists(d.file("missing").c_str()));
}

TEST(Files, ExistsAndDir) {
  TempDir d;
  write_file(d.file("f"), "");
  EXPECT_EQ(path_exists(d.file("f").c_str()), 1);
  EXPECT_EQ(path_exists(d.file("g").c_str()), 0);
  EXPECT_EQ(path_exists(nullptr), 0);
  EXPECT_EQ(is_dir(d.path().c_str()), 1);
  EXPECT_EQ(is_dir(d.file("f").c_str()), 0);
  EXPECT_EQ(is_dir(d.file("g").c_str()), 0);
}

// ---- local sockets

// A server of the test's own: accepts one connection and plays a script.
class ScriptServer {
 public:
  using script = std::function<void(int conn)>;
  // Binding and listening happen before the constructor returns, so a request made right after
  // construction can connect. The backlog of 1 matches the single connection the thread accepts.
  ScriptServer(const std::string &path, script play) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    // The thread serves exactly one connection: it runs the script and then closes that
    // connection, which the client sees as end of stream.
    thread_ = std::thread([this, play] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      play(c);
      close(c);
    });
  }
  // shutdown on the listening socket lets an accept that is still waiting return, so join does not
  // hang when no client ever connected. join also waits for the script to finish.
  ~ScriptServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// The loop stops at the first recv that returns zero or an error. The result can therefore be
// shorter than want, or longer, because each recv takes up to 4096 bytes.
std::string recv_some(int c, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = recv(c, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(Sockets, MissingSocketFile) {
  TempDir d;
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(d.file("none.sock").c_str(), "x", 1, &reply), USOCK_NO_FILE);
  EXPECT_FALSE(reply.has_value());
}

TEST(Sockets, FileThatIsNoSocket) {
  TempDir d;
  write_file(d.file("plain"), "");
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(d.file("plain").c_str(), "x", 1, &reply), USOCK_CONNECT);
}

// "/tmp/" plus 120 characters is 125 bytes, longer than a Unix socket address can hold. The file
// exists, so the call gets past the missing-file check and fails at the address step instead. It
// lives directly in /tmp and is removed by hand.
TEST(Sockets, PathTooLongForAnAddress) {
  std::string p = "/tmp/" + std::string(120, 'p');
  write_file(p, "");
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(p.c_str(), "x", 1, &reply), USOCK_SOCKET);
  unlink(p.c_str());
}

TEST(Sockets, RequestAndReply) {
  TempDir d;
  std::string path = d.file("s.sock");
  std::string request(2500, 'r');  // sent in three pieces
  std::string seen;
  {
    ScriptServer srv(path, [&](int c) {
      // The script reads the whole 2500-byte request before it answers, so the reply can only
      // arrive after all pieces were sent.
      seen = recv_some(c, request.size());
      std::string answer = "{\"return\":0,\"r\":{}}";
      send(c, answer.data(), answer.size(), 0);
    });
    std::optional<std::string> reply;
    EXPECT_EQ(unix_sock_request(path.c_str(), request.data(), request.size(), &reply), 0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "{\"return\":0,\"r\":{}}");
  }
  // seen is read only after srv's destructor has joined the server thread, so the comparison does
  // not race with the script writing it.
  EXPECT_EQ(seen, request);
}

TEST(Sockets, SilentServerGivesNoReplyAfterThreeSeconds) {
  TempDir d;
  std::string path = d.file("s.sock");
  // The server keeps the connection open and silent until the request has
  // given up (or, should the request wait for the close instead, for a
  // minute): a request that gave up at its own limit comes back while the
  // server still holds the connection.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false, held_until_return = false;
  std::optional<std::string> reply;
  std::chrono::steady_clock::duration waited{};
  {
    ScriptServer srv(path, [&](int c) {
      recv_some(c, 1);
      std::unique_lock<std::mutex> l(m);
      // held_until_return is true only if the test set returned before the 60 s wait ran out. In
      // that case the request came back while this thread still held the connection open.
      held_until_return = cv.wait_for(l, std::chrono::seconds(60), [&] { return returned; });
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(unix_sock_request(path.c_str(), "q", 1, &reply), 0);
    waited = std::chrono::steady_clock::now() - t0;
    {
      std::lock_guard<std::mutex> l(m);
      // returned is set under the mutex so the waiting thread cannot check the predicate between
      // the store and the notify and miss the wake-up.
      returned = true;
    }
    cv.notify_all();
  }
  // A timeout returns 0 with no value, unlike a close without an answer, which gives an empty
  // string.
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(held_until_return);
  // it waited its 3 s first (a busy machine only makes that longer)
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
}

TEST(Sockets, SplitReplyIsCutAfterTheFirstPart) {
  TempDir d;
  std::string path = d.file("s.sock");
  ScriptServer srv(path, [](int c) {
    recv_some(c, 1);
    send(c, "first", 5, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // MSG_NOSIGNAL keeps the second send from ending the test process when the client has already
    // closed after reading "first".
    send(c, "second", 6, MSG_NOSIGNAL);
  });
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(path.c_str(), "q", 1, &reply), 0);
  EXPECT_EQ(reply.value_or("?"), "first");
}

TEST(Sockets, ServerClosingWithoutAnswer) {
  TempDir d;
  std::string path = d.file("s.sock");
  ScriptServer srv(path, [](int c) { recv_some(c, 1); });
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(path.c_str(), "q", 1, &reply), 0);
  // A server that closes without writing yields return 0 and an empty reply that is present, not
  // absent.
  EXPECT_EQ(reply.value_or("?"), "");
}

TEST(Sockets, ServerThatClosedBeforeTheRequestDoesNotKillUs) {
  TempDir d;
  std::string path = d.file("s.sock");
  // The server shuts the connection right after accepting. The 50 ms pause gives it time to do so,
  // and the 64 KiB request makes the client send into a peer that is already gone.
  ScriptServer srv(path, [](int c) { shutdown(c, SHUT_RDWR); });
  std::string big(64 * 1024, 'b');
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::optional<std::string> reply;
  int rc = unix_sock_request(path.c_str(), big.data(), big.size(), &reply);
  // Either the send fails or the peer's close reads as an empty reply; the
  // process is not ended by SIGPIPE.
  EXPECT_TRUE(rc == USOCK_SEND || rc == 0) << rc;
}

TEST(Sockets, OwnServerAnswersRequests) {
  TempDir d;
  std::string path = d.file("own.sock");
  unix_sock_server server;
  server.on_request = [](const std::string &req, std::string *reply) {
    // A nonzero return from on_request makes the server close the connection without writing
    // anything, which the client reads as an empty reply.
    if (req == "silent") return 1;
    *reply = "echo:" + req;
    return 0;
  };
  ASSERT_EQ(unix_sock_server_start(path.c_str(), &server), 0);
  std::optional<std::string> reply;
  EXPECT_EQ(unix_sock_request(path.c_str(), "hello", 5, &reply), 0);
  EXPECT_EQ(reply.value_or("?"), "echo:hello");
  reply.reset();
  EXPECT_EQ(unix_sock_request(path.c_str(), "silent", 6, &reply), 0);
  EXPECT_EQ(reply.value_or("?"), "");  // closed without an answer
  unix_sock_server_stop(&server);
  // After unix_sock_server_stop nothing accepts on the path any more, so connecting fails.
  EXPECT_EQ(unix_sock_request(path.c_str(), "x", 1, &reply), USOCK_CONNECT);
  unix_sock_server server2;
  EXPECT_EQ(unix_sock_server_start(nullptr, &server2), 1);
  EXPECT_EQ(unix_sock_server_start(path.c_str(), &server2), 3);  // the path is taken
}

// ---- processes and modules

TEST(Processes, PidOfProcessMatchesTheWholeName) {
  // The process id in the name keeps it from clashing with other processes on the machine.
  std::string name = "kt" + std::to_string(getpid());
  EXPECT_EQ(pid_of_process(name.c_str()), -1);
  {
    NamedChild longer(name + "2");
    EXPECT_EQ(pid_of_process(name.c_str()), -1);
    NamedChild exact(name);
    EXPECT_EQ(pid_of_process(name.c_str()), exact.pid());
    EXPECT_EQ(pid_of_process((name + "2").c_str()), longer.pid());
    // Matching is on the whole name: neither "name" against "name2" nor the name minus its last
    // character counts as a match.
    EXPECT_EQ(pid_of_process(name.substr(0, name.size() - 1).c_str()), -1);
  }
  EXPECT_EQ(pid_of_process(name.c_str()), -1);
  EXPECT_EQ(pid_of_process(nullptr), -1);
}

TEST(Modules, ModuleLoadedTable) {
  TempDir d;
  std::string mods = d.file("modules");
  write_file(mods,
             "vbus2 16384 0 - Live 0x0000000000000000\n"
             "  hostor\t32768 1 keel, Live 0x0\n"
             "keel 65536 2 - Live 0x0\n"
             "pktorx 1 0 - Live 0x0\n"
             "vbus");
  const struct {
    const char *name;
    int want;
  } rows[] = {
      {"vbus", 0},  // only vbus2 and a last line without a blank
      {"vbus2", 1}, {"hostor", 1}, {"keel", 1}, {"pktor", 0}, {"kee", 0}, {"", -1}, {nullptr, -1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name ? r.name : "(null)");
    EXPECT_EQ(module_loaded_in(mods.c_str(), r.name), r.want);
  }
  // Once the file holds a full "vbus ..." line, the same name is found.
  write_file(mods, "vbus 16384 0 - Live 0x0\n");
  EXPECT_EQ(module_loaded_in(mods.c_str(), "vbus"), 1);
  EXPECT_EQ(module_loaded_in(d.file("missing").c_str(), "vbus"), -1);
  // No module of ours is loaded on this machine (which may have no list at
  // all: then the answer is -1).
  EXPECT_NE(module_loaded("pktor"), 1);
}

TEST(Programs, ExitStatusAndArguments) {
  EXPECT_EQ(run_program("true", {}), 0);
  EXPECT_EQ(run_program("false", {}), 1);
  EXPECT_EQ(run_program("sh", {"-c", "exit 7"}), 7);
  // A child ended by a signal reports 128 plus the signal number. Here SIGTERM gives 143 on Linux.
  EXPECT_EQ(run_program("sh", {"-c", "kill -TERM $$"}), 128 + SIGTERM);
  // Both a program that cannot be started and a null program report 127.
  EXPECT_EQ(run_program("no-such-program-here", {}), 127);
  EXPECT_EQ(run_program(nullptr, {}), 127);
  // Each value is one argument, and no shell sees it.
  const std::string tricky = "a;b $(touch /tmp/keelctl-pwned) `x` \"q\" *";
  // sh receives "sh" as $0 and the two copies of tricky as $1 and $2. The test passes only if both
  // arrive unchanged and exactly two arguments are counted.
  EXPECT_EQ(run_program("sh", {"-c", "test \"$1\" = \"$2\" && test $# = 2", "sh", tricky, tricky}), 0);
  // If any shell had parsed tricky, its $(touch ...) would have created this file.
  EXPECT_FALSE(path_exists("/tmp/keelctl-pwned"));
}

TEST(Programs, ChildrenNeverWriteToOurStandardOutput) {
  // The child's standard output is sent to our standard error, which is why "chatter" shows up in
  // r.err. With RUN_QUIET both of its streams are dropped.
  child_result r = run_in_child([] { return run_program("echo", {"chatter"}); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "chatter\n");
  r = run_in_child([] { return run_program("sh", {"-c", "echo out; echo err >&2"}, RUN_QUIET); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Programs, SearchesPath) {
  TempDir d;
  std::string prog = d.file("keelctl-probe");
  write_file(prog, "#!/bin/sh\nexit 42\n");
  chmod(prog.c_str(), 0755);
  const char *old = getenv("PATH");
  std::string saved = old ? old : "";
  // The temporary folder goes first on PATH so that it is searched before any other. The old value
  // is put back at the end; an unset PATH comes back as an empty one.
  setenv("PATH", (d.path() + ":" + saved).c_str(), 1);
  EXPECT_EQ(run_program("keelctl-probe", {}), 42);
  std::string dir;
  // program_dir gives the containing folder both for a bare name found through PATH and for a full
  // path.
  EXPECT_EQ(program_dir("keelctl-probe", &dir), 0);
  EXPECT_EQ(dir, d.path());
  EXPECT_EQ(program_dir(prog.c_str(), &dir), 0);
  EXPECT_EQ(dir, d.path());
  EXPECT_EQ(program_dir("no-such-program-here", &dir), -1);
  setenv("PATH", saved.c_str(), 1);
}

TEST(Programs, PopenCapture) {
  auto out = popen_capture(0, "date +%z");
  ASSERT_TRUE(out.has_value());
  // date +%z prints a sign and four digits plus a newline, for example "+0000\n", which is 6
  // bytes.
  EXPECT_EQ(out->size(), 6u);  // "+0000\n"
  // With POPEN_NO_COPY the call still succeeds, but the output it returns is empty.
  auto quiet = popen_capture(POPEN_NO_COPY, "echo hi");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, "");
}

// ---- checks

TEST(Checks, MacText) {
  const struct {
    const char *text;
    int want;
  } rows[] = {
      {"001122334455", 1},      {"00:11:22:33:44:55", 1}, {"00-11:22-33:44-55", 1},
      {"AA:bb:CC:dd:EE:ff", 1}, {"0011:22:33:44:55", 0},  {"00:11:22:33:44:5g", 0},
      {"00:11:22:33:44:55:", 0}, {"00112233445", 0},      {"0011223344556", 0},
      {"00.11.22.33.44.55", 0}, {"", 0},                  {nullptr, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    EXPECT_EQ(ctl_mac_str_valid(r.text), r.want);
  }
}

// The prefix must be 0 to 32 after any leading zeros ("032" passes) and must be digits only.
// Exactly four address parts and one slash are required, and a 20-digit prefix that overflows is
// rejected.
TEST(Checks, Cidr4) {
  const struct {
    const char *text;
    int want;
  } rows[] = {
      {"192.168.1.0/24", 1}, {"10.0.0.1/32", 1}, {"0.0.0.0/0", 1},   {"10.0.0.1/032", 1},
      {"10.0.0.1/33", 0},    {"10.0.0.1/288", 0}, {"10.0.0.1/", 0},  {"10.0.0.1", 0},
      {"10.0.0.1/2a", 0},    {"10.0.0/8", 0},     {"/8", 0},         {"255.255.255.2555/8", 0},
      {"1.2.3.4/8/8", 0},    {"10.0.0.1/-1", 0},  {"10.0.0.1/99999999999999999999", 0}, {nullptr, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text ? r.text : "(null)");
    EXPECT_EQ(cidr4_valid(r.text), r.want);
  }
}

TEST(Checks, MacAndAddressHelpers) {
  uint8_t mac[6] = {};
  EXPECT_EQ(mac_str_to_bytes("00:1A-2b:3C:4d:5E", mac), 0);
  const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  EXPECT_EQ(mac_bytes_to_str(mac), "00:1a:2b:3c:4d:5e");
  // Unlike ctl_mac_str_valid, this parser rejects the form with no separators. Its output is lower
  // case with colons.
  EXPECT_EQ(mac_str_to_bytes("001a2b3c4d5e", mac), -1);
  EXPECT_EQ(mac_str_to_bytes("00:1a:2b:3c:4d:5x", mac), -1);
  EXPECT_EQ(ip_str_valid("10.1.2.3"), 1);
  // ip_str_valid accepts IPv6 text as well as dotted IPv4.
  EXPECT_EQ(ip_str_valid("fe80::1"), 1);
  EXPECT_EQ(ip_str_valid("10.1.2"), 0);
  EXPECT_EQ(ip_str_valid(nullptr), 0);
  const uint8_t z4[4] = {}, n4[4] = {0, 0, 0, 1};
  const uint8_t z6[16] = {}, n6[16] = {1};
  EXPECT_EQ(ip4_is_zero(z4), 1);
  EXPECT_EQ(ip4_is_zero(n4), 0);
  EXPECT_EQ(ip6_is_zero(z6), 1);
  EXPECT_EQ(ip6_is_zero(n6), 0);
}

TEST(Files, FolderWriteAppendSize) {
  TempDir d;
  std::string deep = d.file("a/b/c");
  EXPECT_EQ(mkdir_parents(deep.c_str()), 0);
  // Calling mkdir_parents on a path that already exists is not an error.
  EXPECT_EQ(mkdir_parents(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // The last folder is created 0755, while the folder above it, checked next, is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(d.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string data(300, 'z');
  EXPECT_EQ(file_write_bytes(d.file("a/out").c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(read_file(d.file("a/out")), data);
  EXPECT_EQ(file_size(d.file("a/out").c_str()), 300);
  EXPECT_EQ(file_size(d.file("none").c_str()), -1);
  // file_write_bytes does not create missing folders and returns -1 instead.
  EXPECT_EQ(file_write_bytes(d.file("no/dir/out").c_str(), "x", 1), -1);
  // The call returns the bytes appended, 4 for "a=1\n". The first call creates the file.
  EXPECT_EQ(file_append_line(d.file("log").c_str(), "%s=%d\n", "a", 1), 4);
  EXPECT_EQ(file_append_line(d.file("log").c_str(), "%s=%d\n", "b", 2), 4);
  EXPECT_EQ(read_file(d.file("log")), "a=1\nb=2\n");
}

}  // namespace
