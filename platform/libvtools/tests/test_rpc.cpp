// The event manager and JSON-RPC: framing of a byte stream, replies, errors,
// and a server on loopback answering split, merged and malformed requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vtools.h"

namespace {

// Replies with the parameter, which may hold any text.
void echo_method(struct mg_rpc_req *r) {
  // mg_json_get_str gives the caller its own copy of the string at the path, which is freed below
  // after the reply is formatted. It returns null when the value is absent or is not a string; the
  // JsonGetStr table shows a number giving null.
  char *p = mg_json_get_str(r->frame, "$.params");
  if (!p) {
    // The format is a quoted JSON string, so the message reaches the reply as text.
    // ErrorsUseStandardCodes expects code -32602 with the message "Missing params".
    mg_rpc_err(r, MG_RPC_INVALID_PARAMS, "\"Missing %s\"", "params");
    return;
  }
  // p is inserted into the format as it stands. ParameterTextIsEscapedInReplies shows that quotes,
  // backslashes and control bytes still come out escaped in the reply.
  mg_rpc_ok(r, "\"Set to %s\"", p);
  mg_free(p);
}

// The fn_data passed to mg_rpc_add is the Methods counter. Each call increments it and replies
// with the new value, so two requests in one read answer 1 then 2, which shows the order they were
// served in.
void count_method(struct mg_rpc_req *r) {
  // r->rpc is the method entry that matched. Its fn_data must point at an int that outlives every
  // call.
  int *n = static_cast<int *>(r->rpc->fn_data);
  ++*n;
  mg_rpc_ok(r, "%d", *n);
}

// Besides being the "stop" method, this handler is the value that MethodListAddDelete hands to
// mg_rpc_del to pick entries out.
void null_method(struct mg_rpc_req *r) { mg_rpc_ok(r, "null"); }

// Each test builds its own Methods, so the counter starts at 0 every time. The destructor passes
// nullptr to mg_rpc_del to release the list.
struct Methods {
  struct mg_rpc *head = nullptr;
  int counter = 0;
  Methods() {
    // mg_rpc_add returns 0 here; MethodListAddDelete shows it returns -1 for an empty name or a
    // null handler.
    EXPECT_EQ(0, mg_rpc_add(&head, mg_str("echo"), echo_method, nullptr));
    EXPECT_EQ(0, mg_rpc_add(&head, mg_str("count"), count_method, &counter));
    EXPECT_EQ(0, mg_rpc_add(&head, mg_str("stop"), null_method, nullptr));
  }
  ~Methods() { mg_rpc_del(&head, nullptr); }
};

// A connection without a socket: bytes go into recv, replies come from send.
struct FakeConn {
  // Zeroing the struct makes recv and send empty iobufs with no socket. mg_iobuf_add grows them as
  // bytes are added.
  struct mg_connection c;
  FakeConn() { memset(&c, 0, sizeof c); }
  ~FakeConn() {
    mg_iobuf_free(&c.recv);
    mg_iobuf_free(&c.send);
  }
  // New bytes are appended at offset recv.len, so an unfinished request from an earlier feed stays
  // in front of them. The return value is the number of requests mg_rpc_serve answered; feeding ""
  // just reruns serve on what is already buffered.
  size_t feed(Methods &m, const std::string &bytes) {
    mg_iobuf_add(&c.recv, c.recv.len, bytes.data(), bytes.size());
    return mg_rpc_serve(&c, &m.head, nullptr);
  }
  // Copies out everything queued in send and empties it, so each check sees only the replies
  // produced since the last take.
  std::string take() {
    std::string s(reinterpret_cast<char *>(c.send.buf), c.send.len);
    mg_iobuf_del(&c.send, 0, c.send.len);
    return s;
  }
};

// A peer that does not read its replies gets no more queued: the requests
// wait in recv until the replies are written.
TEST(Rpc, ServeWaitsWhileRepliesWaitUnread) {
  Methods m;
  FakeConn fc;
  // With exactly MG_RPC_SEND_PAUSE unread bytes already queued, serve answers nothing and returns
  // 0, and both requests stay in recv.
  std::string unread(MG_RPC_SEND_PAUSE, 'r');
  mg_iobuf_add(&fc.c.send, 0, unread.data(), unread.size());
  EXPECT_EQ(0u, fc.feed(m, R"({"id":1,"method":"count"}{"id":2,"method":"count"})"));
  EXPECT_EQ(unread, fc.take());
  // Once take has drained send, an empty feed lets serve answer both buffered requests in order.
  EXPECT_EQ(2u, fc.feed(m, ""));
  EXPECT_EQ(R"({"id":1,"result":1}{"id":2,"result":2})", fc.take());
}

TEST(Rpc, SplitRequestIsOneRequest) {
  Methods m;
  FakeConn fc;
  // The request is cut in the middle of the method name, so nothing is answered and the bytes wait
  // in recv.
  EXPECT_EQ(0u, fc.feed(m, R"({"id":1,"method":"ec)"));
  EXPECT_EQ("", fc.take());
  // This closing brace lies inside the params string. Framing must therefore track strings;
  // counting braces alone would end the frame here.
  EXPECT_EQ(0u, fc.feed(m, R"(ho","params":"a})"));  // a brace inside a string
  // The quote and brace complete the object: one request is answered and recv is left empty.
  EXPECT_EQ(1u, fc.feed(m, "\"}"));
  EXPECT_EQ(R"({"id":1,"result":"Set to a}"})", fc.take());
  EXPECT_EQ(0u, fc.c.recv.len);
}

TEST(Rpc, TwoRequestsInOneReadAreTwo) {
  Methods m;
  FakeConn fc;
  // Whitespace between objects is skipped. The trailing {"id" is kept in recv as the start of a
  // third request.
  EXPECT_EQ(2u, fc.feed(m, R"({"id":1,"method":"count"} {"id":2,"method":"count"}{"id")"));
  EXPECT_EQ(R"({"id":1,"result":1}{"id":2,"result":2})", fc.take());
  // The completed request has the string id "x", which is echoed as given. The counter continues
  // at 3 because the same Methods is used.
  EXPECT_EQ(1u, fc.feed(m, R"(:"x","method":"count"})"));
  EXPECT_EQ(R"({"id":"x","result":3})", fc.take());
}

// A caller that serves in turns takes one request at a time: the rest stay
// in recv, framed as they came, for its later calls.
TEST(Rpc, ServeMaxTakesNoMoreThanAsked) {
  Methods m;
  FakeConn fc;
  // Two whole requests followed by a third that is cut off.
  const std::string three = R"({"id":1,"method":"count"}{"id":2,"method":"count"}{"id":3,"me)";
  mg_iobuf_add(&fc.c.recv, 0, three.data(), three.size());
  // A limit of 1 answers the first request; the second stays framed in recv.
  EXPECT_EQ(1u, mg_rpc_serve_max(&fc.c, &m.head, nullptr, 1));
  EXPECT_EQ(R"({"id":1,"result":1})", fc.take());
  // A limit of 0 answers nothing and leaves recv as it was.
  EXPECT_EQ(0u, mg_rpc_serve_max(&fc.c, &m.head, nullptr, 0));
  EXPECT_EQ(1u, mg_rpc_serve_max(&fc.c, &m.head, nullptr, 1));
  EXPECT_EQ(R"({"id":2,"result":2})", fc.take());
  // Only a request begun is left: nothing to answer yet.
  EXPECT_EQ(0u, mg_rpc_serve_max(&fc.c, &m.head, nullptr, 1));
  EXPECT_EQ(1u, fc.feed(m, R"(thod":"count"})"));
  EXPECT_EQ(R"({"id":3,"result":3})", fc.take());
}

// Every row gets a fresh Methods and FakeConn. A trailing comma, plain text and a mismatched
// bracket each give a parse error with id null. The array [1,2] is valid JSON but not an object,
// so it is an invalid request, also with id null. A missing method keeps id 5 with code -32600.
TEST(Rpc, ErrorsUseStandardCodes) {
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {R"({"id":4,"method":"nope"})", R"({"id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"id":5,"params":"x"})", R"({"id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([1,2])", R"({"id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":6,"method":"echo"})", R"({"id":6,"error":{"code":-32602,"message":"Missing params"}})"},
      {R"({"id":7,"method":"echo","params":"a",})", R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"hello\n", R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":8]})", R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})"},
  };
  for (const Row &r : rows) {
    Methods m;
    FakeConn fc;
    // Every row, malformed ones included, counts as one answered request, and the whole bad frame
    // is dropped from recv.
    EXPECT_EQ(1u, fc.feed(m, r.in)) << r.in;
    EXPECT_EQ(r.out, fc.take()) << r.in;
    EXPECT_EQ(0u, fc.c.recv.len) << r.in;
  }
}

TEST(Rpc, AfterGarbageTheNextRequestWorks) {
  Methods m;
  FakeConn fc;
  // "}}}" draws one error reply and is discarded whole, so the next request is framed from its own
  // first brace.
  EXPECT_EQ(1u, fc.feed(m, "}}}"));
  fc.take();
  EXPECT_EQ(1u, fc.feed(m, R"({"id":9,"method":"stop"})"));
  EXPECT_EQ(R"({"id":9,"result":null})", fc.take());
}

TEST(Rpc, ParameterTextIsEscapedInReplies) {
  Methods m;
  FakeConn fc;
  // The parameter holds a quote, a backslash, a newline and a control byte.
  EXPECT_EQ(1u, fc.feed(m, R"({"id":1,"method":"echo","params":"a\"b\\c\nd\u0001"})"));
  std::string reply = fc.take();
  EXPECT_EQ(R"({"id":1,"result":"Set to a\"b\\c\nd\u0001"})", reply);
  cJSON *j = cJSON_Parse(reply.c_str());
  ASSERT_NE(nullptr, j);
  EXPECT_STREQ("Set to a\"b\\c\nd\x01", json_getString(j, "result"));
  cJSON_Delete(j);
}

TEST(Rpc, ReplyValueForms) {
  struct mg_iobuf io = {nullptr, 0, 0, 64};
  struct mg_rpc_req r;
  memset(&r, 0, sizeof r);
  // With no connection, mg_pfn_iobuf sends the reply text straight into io.
  r.pfn = mg_pfn_iobuf;
  r.pfn_data = &io;
  // The id is an array. Replies copy the id's JSON text as it stands, here [1].
  r.frame = mg_str(R"({"id":[1],"method":"x"})");
  auto take = [&] {
    std::string s(reinterpret_cast<char *>(io.buf), io.len);
    mg_iobuf_del(&io, 0, io.len);
    return s;
  };
  // Text that forms a complete JSON value is inserted whole; the next case shows that other text
  // is wrapped as a JSON string.
  mg_rpc_ok(&r, "%s", "\"already \\\"escaped\\\"\"");  // a JSON text passed whole
  EXPECT_EQ(R"({"id":[1],"result":"already \"escaped\""})", take());
  mg_rpc_ok(&r, "plain %d", 5);  // not JSON: becomes a string
  EXPECT_EQ(R"({"id":[1],"result":"plain 5"})", take());
  // The %s value lands inside a quoted string, and its quote comes out escaped as \".
  mg_rpc_ok(&r, "{\"a\":%d,\"b\":\"%s\"}", -1, "q\"");
  EXPECT_EQ(R"({"id":[1],"result":{"a":-1,"b":"q\""}})", take());
  // Setting errno makes %m expand to the message for ENOENT. The rest checks widths and length
  // modifiers: %5.2f of 1.5 gives " 1.50", hence the two spaces after the colon; %-3s of "q" gives
  // "q  "; %x of 255 gives ff.
  errno = ENOENT;
  mg_rpc_err(&r, -32603, "\"%m: %5.2f|%-3s|%c|%lu|%lld|%x|%zu\"", 1.5, "q", 'Z', 7ul, -8ll, 255u,
             static_cast<size_t>(9));
  EXPECT_EQ(R"({"id":[1],"error":{"code":-32603,"message":"No such file or directory:  1.50|q  |Z|7|-8|ff|9"}})",
            take());
  mg_rpc_err(&r, -32603, "\"Dumped data %d bytes exceeds maximum size %d bytes\"", 8193, 8192);
  EXPECT_EQ(R"({"id":[1],"error":{"code":-32603,"message":"Dumped data 8193 bytes exceeds maximum size 8192 bytes"}})",
            take());
  mg_iobuf_free(&io);
}

// A result comes back only for a string value. A number, an index past the end, an unterminated
// document or a path without the leading "$" all give null, while "$" alone selects the whole
// document.
TEST(Rpc, JsonGetStr) {
  struct Row {
    const char *json, *path, *out;
  } rows[] = {
      {R"({"params":"x"})", "$.params", "x"},
      {R"({"params":5})", "$.params", nullptr},
      {R"({"a":[{"b":"deep"}]})", "$.a[0].b", "deep"},
      {R"({"a":[{"b":"deep"}]})", "$.a[1].b", nullptr},
      {R"("top")", "$", "top"},
      {R"({"params":"x")", "$.params", nullptr},
      {R"({"params":"x"})", "params", nullptr},
  };
  for (const Row &r : rows) {
    char *s = mg_json_get_str(mg_str(r.json), r.path);
    if (r.out) {
      ASSERT_NE(nullptr, s) << r.json << " " << r.path;
      EXPECT_STREQ(r.out, s);
    } else {
      EXPECT_EQ(nullptr, s) << r.json << " " << r.path;
    }
    mg_free(s);
  }
}

TEST(Rpc, MethodListAddDelete) {
  struct mg_rpc *head = nullptr;
  // An empty name and a null handler are both refused with -1.
  EXPECT_EQ(-1, mg_rpc_add(&head, mg_str(""), null_method, nullptr));
  EXPECT_EQ(-1, mg_rpc_add(&head, mg_str("a"), nullptr, nullptr));
  EXPECT_EQ(0, mg_rpc_add(&head, mg_str("a"), null_method, nullptr));
  EXPECT_EQ(0, mg_rpc_add(&head, mg_str("b"), echo_method, nullptr));
  EXPECT_EQ(0, mg_rpc_add(&head, mg_str("c"), null_method, nullptr));
  // Deleting by name returns 0 the first time and -1 once the name is gone.
  EXPECT_EQ(0, mg_rpc_del_method(&head, "b"));
  EXPECT_EQ(-1, mg_rpc_del_method(&head, "b"));
  ASSERT_NE(nullptr, head);
  // After deleting "b" the head is "a", not "c", so new entries are not put in front.
  EXPECT_EQ(std::string("a"), std::string(head->method.ptr, head->method.len));
  // Both remaining entries use null_method, so deleting by that handler empties the list.
  mg_rpc_del(&head, null_method);
  EXPECT_EQ(nullptr, head);
}

TEST(Iobuf, AddDelete) {
  struct mg_iobuf io;
  // init returns 1 on success; a size of 16 is asked for.
  ASSERT_EQ(1, mg_iobuf_init(&io, 0, 16));
  EXPECT_EQ(3u, mg_iobuf_add(&io, 0, "abc", 3));
  // Adding 3 bytes keeps the capacity at 16.
  EXPECT_EQ(16u, io.size);
  // Inserting at offset 1 shifts the tail up; add returns the new length, 5.
  EXPECT_EQ(5u, mg_iobuf_add(&io, 1, "XY", 2));
  EXPECT_EQ("aXYbc", std::string(reinterpret_cast<char *>(io.buf), io.len));
  // del returns the new length. Removing 2 bytes at offset 1 leaves "abc".
  EXPECT_EQ(3u, mg_iobuf_del(&io, 1, 2));
  // An offset past the end leaves the buffer unchanged at 3 bytes.
  EXPECT_EQ(3u, mg_iobuf_del(&io, 9, 2));
  // A count past the end is cut to the tail, so only "a" remains.
  EXPECT_EQ(1u, mg_iobuf_del(&io, 1, 100));
  EXPECT_EQ("a", std::string(reinterpret_cast<char *>(io.buf), io.len));
  mg_iobuf_free(&io);
  EXPECT_EQ(nullptr, io.buf);
}

// A server on loopback, polled on its own thread.
struct Server {
  struct mg_mgr mgr;
  Methods methods;
  std::thread th;
  // Written by the destructor and read by the polling thread.
  volatile bool run = true;
  uint16_t port = 0;
  int closes = 0;

  // fn_data is the Server given to mg_listen. Each read serves every complete request in recv.
  // Only accepted connections are counted as closes, so the listener is not.
  static void handler(struct mg_connection *c, int ev, void *) {
    auto *self = static_cast<Server *>(c->fn_data);
    if (ev == MG_EV_READ) mg_rpc_serve(c, &self->methods.head, nullptr);
    if (ev == MG_EV_CLOSE && c->is_accepted) self->closes++;
  }
  Server() {
    mg_mgr_init(&mgr);
    // Port 0 lets the system choose a free port. loc.port is in network order, hence ntohs.
    struct mg_connection *l = mg_listen(&mgr, "tcp://127.0.0.1:0", handler, this);
    EXPECT_NE(nullptr, l);
    if (l) port = ntohs(l->loc.port);
    th = std::thread([this] {
      while (run) mg_mgr_poll(&mgr, 20);
    });
  }
  // The loop must stop and the thread must be joined before mgr is freed, so the thread never
  // polls a freed manager.
  ~Server() {
    run = false;
    th.join();
    mg_mgr_free(&mgr);
  }
};

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed and -1 is returned.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until want bytes arrived or 3 s passed.
std::string read_some(int fd, size_t want) {
  // The loop stops once want bytes have arrived, on a 3000 ms poll timeout or error, or when read
  // returns 0 or less. The result can therefore be shorter than want.
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(RpcServer, AnswersSplitMergedAndMalformed) {
  Server s;
  ASSERT_NE(0, s.port);
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);

  std::string split1 = R"({"id":1,"method":"echo","par)";
  std::string split2 = R"(ams":"x y"})";
  ASSERT_EQ(static_cast<ssize_t>(split1.size()), write(fd, split1.data(), split1.size()));
  // The 100 ms pause makes the halves arrive in separate reads, so the echo reply can only come
  // after the second half.
  usleep(100 * 1000);  // surely a read of its own
  ASSERT_EQ(static_cast<ssize_t>(split2.size()), write(fd, split2.data(), split2.size()));
  std::string want = R"({"id":1,"result":"Set to x y"})";
  EXPECT_EQ(want, read_some(fd, want.size()));

  std::string merged = R"({"id":2,"method":"count"}{"id":3,"method":"count"})";
  ASSERT_EQ(static_cast<ssize_t>(merged.size()), write(fd, merged.data(), merged.size()));
  want = R"({"id":2,"result":1}{"id":3,"result":2})";
  EXPECT_EQ(want, read_some(fd, want.size()));

  std::string bad = "not json\n";
  ASSERT_EQ(static_cast<ssize_t>(bad.size()), write(fd, bad.data(), bad.size()));
  want = R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})";
  EXPECT_EQ(want, read_some(fd, want.size()));

  std::string unknown = R"({"id":4,"method":"nope"})";
  ASSERT_EQ(static_cast<ssize_t>(unknown.size()), write(fd, unknown.data(), unknown.size()));
  want = R"({"id":4,"error":{"code":-32601,"message":"Method not found"}})";
  EXPECT_EQ(want, read_some(fd, want.size()));
  close(fd);

  // The server notices the peer closing.
  for (int i = 0; i < 100 && s.closes == 0; i++) usleep(20 * 1000);
  EXPECT_EQ(1, s.closes);
}

// The stop pattern: the loop ends right after the poll that read "stop";
// the reply still reaches the client.
bool g_stopped = false;
// Records that the request was handled, so the polling loop below knows when to end.
void stop_method(struct mg_rpc_req *r) {
  g_stopped = true;
  mg_rpc_ok(r, "null");
}
void stop_handler(struct mg_connection *c, int ev, void *) {
  // fn_data is the address of head, as passed to mg_listen.
  if (ev == MG_EV_READ) mg_rpc_serve(c, static_cast<struct mg_rpc **>(c->fn_data), nullptr);
}

TEST(RpcServer, ReplyToStopIsSentBeforeTheManagerEnds) {
  struct mg_rpc *head = nullptr;
  ASSERT_EQ(0, mg_rpc_add(&head, mg_str("stop"), stop_method, nullptr));
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  struct mg_connection *l = mg_listen(&mgr, "tcp://127.0.0.1:0", stop_handler, &head);
  ASSERT_NE(nullptr, l);
  int fd = connect_to(ntohs(l->loc.port));
  ASSERT_GE(fd, 0);
  std::string req = R"({"id":1,"method":"stop"})";
  ASSERT_EQ(static_cast<ssize_t>(req.size()), write(fd, req.data(), req.size()));
  g_stopped = false;
  // Polling stops right after the poll that ran stop_method, and the manager is freed at once. The
  // read below checks that the reply still reached the socket.
  for (int i = 0; i < 100 && !g_stopped; i++) mg_mgr_poll(&mgr, 50);
  mg_mgr_free(&mgr);
  EXPECT_TRUE(g_stopped);
  std::string want = R"({"id":1,"result":null})";
  EXPECT_EQ(want, read_some(fd, want.size()));
  close(fd);
  mg_rpc_del(&head, nullptr);
}

TEST(RpcServer, ListenRefusesBadUrls) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  const char *bad[] = {"http://127.0.0.1:1", "tcp://127.0.0.1", "tcp://1.2.3:80", "tcp://127.0.0.1:70000",
                       "tcp://[::1:80", nullptr};
  // A wrong scheme, no port, a three-part address, a port above 65535 and an unclosed bracket are
  // each refused.
  for (int i = 0; bad[i]; i++) EXPECT_EQ(nullptr, mg_listen(&mgr, bad[i], nullptr, nullptr)) << bad[i];
  // No refused URL leaves a connection behind.
  EXPECT_EQ(nullptr, mgr.conns);
  mg_mgr_free(&mgr);
}

// A wrapped descriptor: data arrives as MG_EV_READ; the fd stays open.
TEST(EventManager, WrappedDatagramSocket) {
  int sv[2];
  // A datagram pair keeps message boundaries, so each send should arrive as one READ.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
  struct mg_mgr mgr;
  mg_mgr_init(&mgr);
  // It is static so the captureless lambda can reach it and still convert to a plain function
  // pointer.
  static std::vector<std::string> got;
  got.clear();
  auto fn = [](struct mg_connection *c, int ev, void *) {
    if (ev == MG_EV_READ) {
      got.emplace_back(reinterpret_cast<char *>(c->recv.buf), c->recv.len);
      // Emptying recv keeps each datagram as its own entry.
      mg_iobuf_del(&c->recv, 0, c->recv.len);
    }
  };
  ASSERT_NE(nullptr, mg_wrapfd(&mgr, sv[0], fn, nullptr));
  // All 10000 bytes must arrive in one READ, not split into several.
  std::string big(10000, 'q');  // larger than one ordinary read
  ASSERT_EQ(static_cast<ssize_t>(big.size()), send(sv[1], big.data(), big.size(), 0));
  ASSERT_EQ(3, send(sv[1], "abc", 3, 0));
  for (int i = 0; i < 20 && got.size() < 2; i++) mg_mgr_poll(&mgr, 50);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(big, got[0]);
  EXPECT_EQ("abc", got[1]);
  mg_mgr_free(&mgr);
  // F_GETFD succeeding shows that mg_mgr_free left the wrapped descriptor open.
  EXPECT_GE(fcntl(sv[0], F_GETFD), 0);  // still open
  close(sv[0]);
  close(sv[1]);
}

// The peer ending its side: an ordinary stream connection closes, a
// half-open one only stops reading (is_eof) and still writes; it closes
// when the peer is gone, read from or not (and while not read from, full).
TEST(EventManager, HalfOpenConnectionOutlivesThePeersEnd) {
  struct Case {
    const char *name;
    bool half_open;
    bool full;  // not read from when the end comes
    bool stays;
  };
  const Case cases[] = {
      {"ordinary", false, false, false},
      {"ordinary, not read from", false, true, false},
      {"half-open", true, false, true},
      {"half-open, not read from", true, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    // Static for the same reason as got above: the handler is a captureless lambda.
    static int closed;
    closed = 0;
    auto fn = [](struct mg_connection *, int ev, void *) {
      if (ev == MG_EV_CLOSE) closed++;
    };
    struct mg_connection *c = mg_wrapfd(&mgr, sv[0], fn, nullptr);
    ASSERT_NE(nullptr, c);
    c->is_half_open = k.half_open;
    // is_full stands for a connection that is not being read from.
    c->is_full = k.full;
    ASSERT_EQ(2, send(sv[1], "hi", 2, 0));
    // Shutting down only the write side sends end of stream to sv[0], while sv[1] can still
    // receive the answer.
    ASSERT_EQ(0, shutdown(sv[1], SHUT_WR));
    for (int i = 0; i < 5; i++) mg_mgr_poll(&mgr, 20);
    ASSERT_EQ(k.stays ? 0 : 1, closed);
    if (!k.stays) {
      mg_mgr_free(&mgr);
    } else {
      if (k.full) {
        EXPECT_FALSE(c->is_eof);  // not read: the end is not seen yet
        // While the connection is full the end is not seen; clearing the flag lets the next polls
        // read "hi" and then the end.
        c->is_full = 0;
        for (int i = 0; i < 5 && !c->is_eof; i++) mg_mgr_poll(&mgr, 20);
      }
      EXPECT_TRUE(c->is_eof);
      EXPECT_EQ("hi", std::string(reinterpret_cast<char *>(c->recv.buf), c->recv.len));
      // Still written to: the peer waits for the answer.
      ASSERT_TRUE(mg_send(c, "answer", 6));
      mg_mgr_poll(&mgr, 20);
      char buf[16] = {};
      // The single poll above must already have written all 6 bytes, because MSG_DONTWAIT does not
      // wait.
      EXPECT_EQ(6, recv(sv[1], buf, sizeof buf, MSG_DONTWAIT));
      EXPECT_EQ(0, closed);
      // The peer goes: the connection closes without being read.
      close(sv[1]);
      // Set to -1 so the cleanup below does not close it a second time.
      sv[1] = -1;
      for (int i = 0; i < 5 && closed == 0; i++) mg_mgr_poll(&mgr, 20);
      EXPECT_EQ(1, closed);
      mg_mgr_free(&mgr);
    }
    close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
  }
}

}  // namespace
