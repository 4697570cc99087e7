// The control commands that import observations, long ones a piece per turn of the listener.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/clients.h"
#include "clients/clilist.h"
#include "data_handler/data_handler.h"
#include "data_provider/hostor_dp.h"
#include "data_provider/neigh_dp.h"
#include "itf_list.h"
#include "record.h"
#include "utils/addr.h"
#include "utils/cmd.h"
#include "utils/conf.h"
#include "utils/str.h"
#include "vlog.h"
#include "vstr.h"

namespace ctrl_detail {

constexpr int IMPORT_UA = 0;
constexpr int IMPORT_HOSTOR = 1;
constexpr int IMPORT_DHCP = 2;
constexpr int IMPORT_MNL = 3;
constexpr size_t UA_LINE_SIZE = 512;
// A file given to an import is read up to this size.
constexpr size_t IMPORT_FILE_MAX = 4u * 1024u * 1024u;

// The allowed path opened for an import (see open_in_roots), or null.
FILE *open_import_file(const char *path) {
  if (ctrl_path_allowed(path) != 0) {
    REQ_LOG(vlog_warn, "Path not allowed: %s\n", path);
    return nullptr;
  }
  return open_in_roots(path);
}

// The whole file of an import (at most IMPORT_FILE_MAX bytes): false when
// it cannot be read, is larger or is empty.
bool read_import_file(const char *path, std::string *text) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(open_import_file(path), fclose);
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (text->size() + n > IMPORT_FILE_MAX) {
      REQ_LOG(vlog_warn, "Import file %s is larger than %zu bytes\n", path, IMPORT_FILE_MAX);
      return false;
    }
    text->append(buf, n);
  }
  return !text->empty();
}



// The lines of a uaimport, handed to ua_handle a number at a time: the data
// of kind d split at each '\n' (empty lines skipped, a line cut to 511
// characters), or the file of kind f read in pieces of at most 511
// characters (a longer line arrives in pieces; an empty file fails).
class UaLines : public ImportWork {
 public:
  std::unique_ptr<char, void (*)(void *)> text{nullptr, mg_free};
  size_t pos = 0;
  std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};

  bool step(size_t max) override {
    char line[UA_LINE_SIZE];
    for (size_t done = 0; done < max; done++) {
      if (file) {
        if (fgets(line, sizeof line, file.get()) == nullptr) return true;
        any_ = true;
        rc_ |= ua_handle(line);
        continue;
      }
      const char *p = text.get() + pos;
      if (*p == '\0') return true;
      const char *nl = strchr(p, '\n');
      const size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
      pos += len + (nl ? 1 : 0);
      if (len == 0) continue;
      const size_t n = len < sizeof line - 1 ? len : sizeof line - 1;
      memcpy(line, p, n);
      line[n] = '\0';
      rc_ |= ua_handle(line);
    }
    const bool left = file ? !feof(file.get()) : text.get()[pos] != '\0';
    return !left;
  }
  // A file is taken as long; data has more lines than max when it has max
  // line ends or more.
  bool more_than(size_t max) const override {
    if (file) return true;
    size_t n = 0;
    for (const char *p = text.get() + pos; (p = strchr(p, '\n')) != nullptr; p++)
      if (++n >= max) return true;
    return false;
  }
  int result() const override { return file && !any_ ? -1 : rc_; }

 private:
  bool any_ = false;  // a line of the file was read
  int rc_ = 0;
};

// The records of a dhcpimport (an object is one, an array a list of them;
// any other JSON value none), handed to the DHCP handler a number at a
// time. The whole value is written to record mode once, as it came.
class DhcpRecords : public ImportWork {
 public:
  explicit DhcpRecords(cJSON *value) : value_(value, cJSON_Delete) {
    record_import(RECORD_DHCP, value);
    if (cJSON_IsObject(value)) next_ = value;
    else if (cJSON_IsArray(value)) next_ = value->child;
  }
  bool step(size_t max) override {
    for (size_t done = 0; done < max && next_ != nullptr; done++) {
      if (dhcp_handle_entry(next_) != 0) rc_ = -1;
      next_ = next_ == value_.get() ? nullptr : next_->next;
    }
    return next_ == nullptr;
  }
  bool more_than(size_t max) const override {
    size_t n = 0;
    for (const cJSON *e = next_; e != nullptr && e != value_.get(); e = e->next)
      if (++n > max) return true;
    return false;
  }
  int result() const override { return rc_; }

 private:
  JsonPtr value_;
  const cJSON *next_ = nullptr;
  int rc_ = 0;
};

// The findings of a hostorimport document ("gns", then "srvs"; at most
// HOSTOR_FINDINGS_MAX of each), handed to the provider's parsers a number
// at a time. The whole document is written to record mode once.
class HostorFindings : public ImportWork {
 public:
  explicit HostorFindings(cJSON *doc) : doc_(doc, cJSON_Delete) {
    record_import(RECORD_HOSTOR, doc);
    lists_[0] = list_of(doc, "gns");
    lists_[1] = list_of(doc, "srvs");
  }
  bool step(size_t max) override {
    size_t done = 0;
    for (int k = 0; k < 2 && done < max; k++) {
      cJSON *list = lists_[k];
      if (list == nullptr) continue;
      JsonPtr slice(cJSON_CreateArray(), cJSON_Delete);
      if (!slice) return true;
      while (done < max && list->child != nullptr && taken_[k] < HOSTOR_FINDINGS_MAX) {
        cJSON_AddItemToArray(slice.get(), cJSON_DetachItemViaPointer(list, list->child));
        taken_[k]++;
        done++;
      }
      if (k == 0) _parse_gns(slice.get());
      else _parse_srvs(slice.get());
      if (list->child == nullptr || taken_[k] >= HOSTOR_FINDINGS_MAX) lists_[k] = nullptr;
    }
    return lists_[0] == nullptr && lists_[1] == nullptr;
  }
  bool more_than(size_t max) const override {
    size_t n = 0;
    for (int k = 0; k < 2; k++)
      for (const cJSON *e = lists_[k] ? lists_[k]->child : nullptr; e != nullptr; e = e->next)
        if (++n > max) return true;
    return false;
  }
  int result() const override { return 0; }

 private:
  static cJSON *list_of(cJSON *doc, const char *key) {
    cJSON *list = cJSON_GetObjectItemCaseSensitive(doc, key);
    return cJSON_IsArray(list) && list->child != nullptr ? list : nullptr;
  }
  JsonPtr doc_;
  cJSON *lists_[2] = {nullptr, nullptr};
  int taken_[2] = {0, 0};
};

// One manual record (a JSON object of at most the request's size): one
// slice, handled whole in its turn.
class ManualRecord : public ImportWork {
 public:
  explicit ManualRecord(std::string text) : text_(std::move(text)) {}
  bool step(size_t) override {
    if (!done_) rc_ = manual_handle(text_.c_str());
    done_ = true;
    return true;
  }
  bool more_than(size_t max) const override { return max == 0 && !done_; }
  int result() const override { return rc_; }

 private:
  std::string text_;
  bool done_ = false;
  int rc_ = 0;
};

// The work of an import of type (not IMPORT_UA) from its text, or null
// when the text is not JSON (the import fails, nothing handled).
WorkPtr work_of_text(int type, const char *text) {
  if (type == IMPORT_MNL) {
    if (*text == '\0') return nullptr;
    return WorkPtr(new ManualRecord(text));
  }
  cJSON *value = cJSON_Parse(text);
  if (value == nullptr) return nullptr;
  if (type == IMPORT_DHCP) return WorkPtr(new DhcpRecords(value));
  return WorkPtr(new HostorFindings(value));
}

int import_json(int type, const char *payload) {
  if (type != IMPORT_UA) return -1;
  JsonPtr obj(cJSON_Parse(payload), cJSON_Delete);
  if (!obj || !cJSON_IsObject(obj.get())) return -1;
  const char *mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "m"));
  const char *ua = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "ua"));
  const char *v4 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "v4"));
  const char *v6 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj.get(), "v6"));
  const bool ok4 = v4 != nullptr && ipv4_str_valid(v4);
  const bool ok6 = v6 != nullptr && ipv6_str_valid(v6);
  if (mac == nullptr || !mac_str_valid(mac) || ua == nullptr || *ua == '\0' || (!ok4 && !ok6))
    return -1;
  const unsigned now = static_cast<unsigned>(time(nullptr));
  int rc = 0;
  char line[UA_LINE_SIZE];
  if (ok4) {
    snprintf(line, sizeof line, "[%u] %s, %s, %s", now, v4, mac, ua);
    rc |= ua_handle(line);
  }
  if (ok6) {
    snprintf(line, sizeof line, "[%u] %s, %s, %s", now, v6, mac, ua);
    rc |= ua_handle(line);
  }
  return rc;
}

void import_reply(mg_rpc_req *r, int type, int kind, int rc) {
  if (rc == 0) {
    reply_ok(r, "Import successful");
    return;
  }
  // Any local user can have imports fail, one a request (and a log that
  // takes its lines slowly would hold the listener): logged at most once a
  // minute; the client gets its reply.
  static uint64_t last_log = 0;
  if (log_due(&last_log, mg_millis())) vlog_warn("Import failed with error code: %d\n", rc);
  reply_err(r, MG_RPC_INTERNAL_ERROR,
            fmt("Import data type %d, %d failed with error code: %d", type, kind, rc));
}

void ImportWork::reply(mg_rpc_req *r, int type, int kind, int rc) {
  import_reply(r, type, kind, rc);
}

// Every import is handled in pieces of IMPORT_LINES_PER_TURN records (lines
// of user agents, DHCP records, findings; a manual record is one piece):
// its first piece at once, then one piece per turn of the listener, which
// serves the other connections in between (the importing connection's
// further requests wait); the reply goes out when the last record is
// handled, and the look-ups it handed to the worker (lookups.cpp) are
// done. Imports under way take turns, a piece per turn: those of root and
// dexa's own user come first, in the order they came, and are never refused
// for another's. (The command table takes imports from those two users
// only; should it take another user's, the others' take turns among
// themselves.) Of every other user one import is under way at a time, and
// of at most
// IMPORT_OTHERS_MAX such users at once (the memory they hold stays that
// many requests): a second long import of a user with one under way, or of
// a user beyond those, is refused at once (nothing of it handled) with
// "Import under way, try again later". A file import (root's or dexa's own
// user's) has its first piece handled at once whatever runs, so it waits
// behind nothing. When an importing client is gone (hang-up, error, reset),
// the records not yet handled are dropped; those handled stay. A client
// that only ended its side is still there: its import goes on and is
// answered, and what it sent behind the import is answered after it.
//
// A record takes about 0.1 ms here, so a piece stays a few milliseconds,
// tens on a router's slower processor. What a request costs before its
// pieces (reading it, parsing its JSON) grows with its size, which the
// listener bounds (MG_MAX_RECV_SIZE).
constexpr size_t IMPORT_LINES_PER_TURN = 64;
constexpr size_t IMPORT_OTHERS_MAX = 4;

struct PendingImport {
  struct mg_mgr *mgr = nullptr;
  unsigned long conn_id = 0;
  int kind = 0;
  bool trusted = false;  // of root or dexa's own user
  int32_t uid = -1;
  int type = 0;
  std::string id_frame;  // {"id":...} of the request, for the reply
  WorkPtr work;
  BatchPtr batch;        // what it handed to the look-up worker
  bool handed = false;   // every record handed on: waits for the worker
};
// The imports under way, in the order they take turns.
std::deque<PendingImport> g_imports;

// {"id":<the request's id>}, or {} when it has none or it cannot be read.
std::string id_frame_of(const mg_rpc_req *r) {
  JsonPtr req(cJSON_ParseWithLength(r->frame.ptr, r->frame.len), cJSON_Delete);
  const cJSON *id = req ? cJSON_GetObjectItemCaseSensitive(req.get(), "id") : nullptr;
  char *text = id != nullptr ? cJSON_PrintUnformatted(id) : nullptr;
  const std::string out = text != nullptr ? fmt("{\"id\":%s}", text) : std::string("{}");
  cJSON_free(text);
  return out;
}

// Whether an import of uid, a user other than root and dexa's, may not
// start on mgr now: one of its own is under way, or those of as many other
// users as may be.
bool others_import_full(const struct mg_mgr *mgr, int32_t uid) {
  size_t others = 0;
  for (const PendingImport &pi : g_imports) {
    if (pi.mgr != mgr || pi.trusted) continue;
    if (pi.uid == uid) return true;
    others++;
  }
  return others >= IMPORT_OTHERS_MAX;
}

// The handlers' results with what the look-up worker made of the records
// handed to it.
int result_with(const ImportWork &work, const BatchPtr &batch) {
  return batch && batch->failed.load() > 0 ? (work.result() | -1) : work.result();
}

bool batch_busy(const BatchPtr &batch) { return batch && batch->outstanding.load() > 0; }

// Queues the request's work as an import under way on its connection: its
// further requests wait for it.
void queue_import(mg_rpc_req *r, int type, int kind, WorkPtr work, BatchPtr batch, bool handed) {
  auto *c = static_cast<struct mg_connection *>(r->req_data);
  const int32_t uid = state_of(c).known ? state_of(c).uid : -1;
  const bool trusted = state_of(c).known && uid_trusted(uid);
  PendingImport pi;
  pi.mgr = c->mgr;
  pi.conn_id = c->id;
  pi.kind = kind;
  pi.type = type;
  pi.trusted = trusted;
  pi.uid = uid;
  pi.id_frame = id_frame_of(r);
  pi.work = std::move(work);
  pi.batch = std::move(batch);
  pi.handed = handed;
  // Root's and dexa's own go behind theirs, ahead of every other user's.
  auto at = g_imports.end();
  if (trusted) {
    at = g_imports.begin();
    while (at != g_imports.end() && at->trusted) ++at;
  }
  g_imports.insert(at, std::move(pi));
}

// Starts an import whose work is ready: its first piece at once, the rest
// a piece per turn (see above). Records whose MAC only the neighbour tool
// could tell go to the look-up worker (lookups.cpp); the reply waits for
// them, the connection's further requests behind it.
void start_import(mg_rpc_req *r, int type, int kind, WorkPtr work) {
  auto *c = static_cast<struct mg_connection *>(r->req_data);
  const int32_t uid = c != nullptr && state_of(c).known ? state_of(c).uid : -1;
  const bool trusted = c == nullptr || (state_of(c).known && uid_trusted(uid));
  const bool other_waits = c != nullptr && !trusted && others_import_full(c->mgr, uid);
  if (other_waits && work->more_than(IMPORT_LINES_PER_TURN)) {
    reply_err(r, MG_RPC_INTERNAL_ERROR, "Import under way, try again later");
    return;
  }
  // The batch of the request the listener serves (a request from within
  // the daemon has none: its look-ups run on its own thread).
  const ListenerTurn *turn = c != nullptr ? listener_turn() : nullptr;
  BatchPtr batch = turn != nullptr ? turn->batch : nullptr;
  // A request from within the daemon has no listener turns to wait for;
  // one of another user while it may not start one is short (above).
  if (work->step(c != nullptr && !other_waits ? IMPORT_LINES_PER_TURN : SIZE_MAX)) {
    if (c == nullptr || !batch_busy(batch)) {
      work->reply(r, type, kind, result_with(*work, batch));
      return;
    }
    queue_import(r, type, kind, std::move(work), std::move(batch), true);
    return;
  }
  queue_import(r, type, kind, std::move(work), std::move(batch), false);
}

void wait_for_lookups(mg_rpc_req *r, WorkPtr work) {
  const ListenerTurn *turn = listener_turn();
  if (r->req_data == nullptr || turn == nullptr) return;
  queue_import(r, 0, 0, std::move(work), turn->batch, true);
}

// The connection of an import, while its client is there.
struct mg_connection *import_conn(struct mg_mgr *mgr, unsigned long id) {
  for (struct mg_connection *c = mgr->conns; c != nullptr; c = c->next)
    if (c->id == id) return c->is_closing || c->is_draining ? nullptr : c;
  return nullptr;
}

// Answers the import and forgets it.
void finish_import(struct mg_mgr *mgr, std::deque<PendingImport>::iterator it) {
  struct mg_connection *head = import_conn(mgr, it->conn_id);
  if (head != nullptr) {
    const LogAs as(it->uid);
    mg_rpc_req r;
    memset(&r, 0, sizeof r);
    r.pfn = mg_pfn_iobuf;
    r.pfn_data = &head->send;
    r.req_data = head;
    r.frame = mg_str_n(it->id_frame.data(), it->id_frame.size());
    it->work->reply(&r, it->type, it->kind, result_with(*it->work, it->batch));
  }
  g_imports.erase(it);
}

// Hands the next piece of the first import under way on mgr on, answering
// it when it is done (and the look-ups it handed on are); drops those whose
// client is gone. true while imports have records left to hand on.
bool import_step(struct mg_mgr *mgr) {
  const uint64_t now = mg_millis();
  for (auto it = g_imports.begin(); it != g_imports.end();) {
    if (it->mgr != mgr) {
      ++it;
      continue;
    }
    struct mg_connection *c = import_conn(mgr, it->conn_id);
    if (c == nullptr) {
      static uint64_t last_log = 0;
      if (log_due(&last_log, now)) vlog_warn("Import dropped: its client is gone\n");
      it = g_imports.erase(it);
      continue;
    }
    // The connection is busy, not idle, while its import waits or runs (as
    // of its server's clock, which its idle time is measured by).
    const auto *ctx = static_cast<const rpcsrv_ctx *>(c->fn_data);
    ConnState st = state_of(c);
    st.last_ms = ctx != nullptr ? now_ms(ctx) : now;
    keep_state(c, st);
    // Every record handed on, and the look-ups done: answered.
    if (it->handed && !batch_busy(it->batch)) {
      const auto at = it - g_imports.begin();
      finish_import(mgr, it);
      it = g_imports.begin() + at;
      continue;
    }
    ++it;
  }
  PendingImport *first = nullptr;
  for (PendingImport &pi : g_imports) {
    if (pi.mgr == mgr && !pi.handed) {
      first = &pi;
      break;
    }
  }
  if (first == nullptr) return false;
  bool done;
  {
    const LogAs as(first->uid);
    const ListenerTurn turn(first->uid, first->batch);
    if (!first->batch) first->batch = turn.batch;
    done = first->work->step(IMPORT_LINES_PER_TURN);
  }
  if (!done) {
    // Other users take turns: the one just served goes behind the others.
    // (Root's and dexa's own stay first until they are done.)
    if (!first->trusted) {
      for (auto it = g_imports.begin(); it != g_imports.end(); ++it) {
        if (&*it != first) continue;
        PendingImport moved = std::move(*it);
        g_imports.erase(it);
        g_imports.push_back(std::move(moved));
        break;
      }
    }
    return true;
  }
  first->handed = true;
  if (!batch_busy(first->batch)) {
    for (auto it = g_imports.begin(); it != g_imports.end(); ++it) {
      if (&*it == first) {
        finish_import(mgr, it);
        break;
      }
    }
  }
  for (const PendingImport &pi : g_imports)
    if (pi.mgr == mgr && !pi.handed) return true;
  return false;
}

bool import_waits(struct mg_mgr *mgr) {
  for (const PendingImport &pi : g_imports)
    if (pi.mgr == mgr && pi.handed) return true;
  return false;
}

bool import_holds(const struct mg_connection *c) {
  for (const PendingImport &pi : g_imports)
    if (pi.mgr == c->mgr && pi.conn_id == c->id) return true;
  return false;
}

void import_drop(struct mg_mgr *mgr) {
  for (auto it = g_imports.begin(); it != g_imports.end();)
    it = it->mgr == mgr ? g_imports.erase(it) : std::next(it);
}

void _ctrl_dataimport(mg_rpc_req *r, int type, const char *missing_msg) {
  Param p(r);
  if (p.missing()) {
    REQ_LOG(vlog_err, "%s\n", missing_msg);
    reply_err(r, MG_RPC_INVALID_PARAMS, missing_msg);
    return;
  }
  const char *s = p.text;
  while (*s == ' ') ++s;
  if (*s == '\0') {
    reply_err(r, MG_RPC_INVALID_PARAMS, "Invalid data for import");
    return;
  }
  const char kind_char = *s;
  int kind;
  switch (kind_char) {
    case 'f': kind = 1; break;
    case 'd': kind = 2; break;
    case 'j': kind = 3; break;
    default:
      reply_err(r, MG_RPC_INVALID_PARAMS, fmt("Invalid import data type [%c]", kind_char));
      return;
  }
  ++s;
  while (*s == ' ') ++s;
  if (kind == 3) {
    import_reply(r, type, kind, import_json(type, s));
    return;
  }
  WorkPtr work;
  if (type == IMPORT_UA) {
    auto *lines = new UaLines;
    work.reset(lines);
    if (kind == 1) {
      lines->file.reset(open_import_file(s));
    } else {
      const size_t at = static_cast<size_t>(s - p.text);
      lines->text.reset(p.release());
      lines->pos = at;
    }
    if (kind == 1 && !lines->file) work.reset();
  } else if (kind == 1) {
    std::string text;
    if (read_import_file(s, &text)) work = work_of_text(type, text.c_str());
  } else {
    work = work_of_text(type, s);
  }
  if (!work) {
    import_reply(r, type, kind, -1);
    return;
  }
  start_import(r, type, kind, std::move(work));
}

void cmd_uaimport(mg_rpc_req *r) { _ctrl_dataimport(r, IMPORT_UA, "Invalid data for uaimport"); }
void cmd_hostorimport(mg_rpc_req *r) {
  _ctrl_dataimport(r, IMPORT_HOSTOR, "Invalid data for hostorimport");
}
void cmd_dhcpimport(mg_rpc_req *r) {
  _ctrl_dataimport(r, IMPORT_DHCP, "Invalid data for dhcpimport");
}
void cmd_mnlimport(mg_rpc_req *r) { _ctrl_dataimport(r, IMPORT_MNL, "Invalid data for mnlimport"); }

}  // namespace ctrl_detail
