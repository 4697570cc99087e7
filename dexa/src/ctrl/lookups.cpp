// The control server's look-up worker: what a request has the neighbour
// tool do (a scan, the MAC of a record that came without one) runs here,
// never on the listener, which serves every client in turn while a run of
// the tool lasts up to its limit (NEIGH_TOOL_TIMEOUT).
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "clients/nic.h"
#include "data_handler/data_handler.h"
#include "data_provider/neigh_dp.h"
#include "utils/addr.h"

namespace ctrl_detail {

namespace {

// One piece of work: a record to look the MAC of up and store, or an
// address to scan.
struct Job {
  int32_t uid = -1;
  BatchPtr batch;
  nic_record *rec = nullptr;  // owned until run
  std::string ip, ip6;        // the record's addresses, or the scan's in ip
  int scan_family = 0;        // 4 or 6 for a scan
  bool counted = false;       // counted in its batch (queued)

  Job() = default;
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;
  Job(Job &&o) noexcept { *this = std::move(o); }
  Job &operator=(Job &&o) noexcept {
    if (this != &o) {
      drop();
      uid = o.uid;
      batch = std::move(o.batch);
      rec = o.rec;
      o.rec = nullptr;
      ip = std::move(o.ip);
      ip6 = std::move(o.ip6);
      scan_family = o.scan_family;
      counted = o.counted;
      o.counted = false;
    }
    return *this;
  }
  ~Job() { drop(); }

  void run() {
    int rc;
    if (rec != nullptr) {
      nic_record *r = rec;
      rec = nullptr;
      rc = handler_lookup_and_add(r, ip.empty() ? nullptr : ip.c_str(),
                                  ip6.empty() ? nullptr : ip6.c_str());
    } else {
      char mac[18];
      neighdp_refresh_addr_str(scan_family, ip.c_str(), mac);
      rc = 0;
    }
    finish(rc);
  }

  // Counts the job done for its batch.
  void finish(int rc) {
    if (batch && counted) {
      if (rc != 0) batch->failed.fetch_add(1);
      batch->outstanding.fetch_sub(1);
    }
    batch.reset();
    counted = false;
  }

  // A job that will not run: its record freed, counted as not stored.
  void drop() {
    if (rec != nullptr) {
      nic_record_free(rec);
      rec = nullptr;
      finish(-1);
    } else {
      finish(0);
    }
  }
};

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::map<int32_t, std::deque<Job>> queues;  // waiting, by user
  std::map<int32_t, size_t> held;             // waiting and running, by user
  int32_t last_user = INT32_MIN;              // served last (the next after it goes first)
  size_t total = 0;                           // waiting and running
  bool stopping = false;
  std::thread thread;
  unsigned long done = 0;
};

// Never destroyed: a process that ends without ctrl_lookups_stop (a test)
// leaves the thread waiting, not a thread object to destroy while it runs.
Worker &worker() {
  static Worker *w = new Worker;
  return *w;
}

// The next job: of the first user after the one served last that has one
// waiting (users in turn, whatever each has waiting).
bool next_job(Worker &w, Job *out) {
  if (w.queues.empty()) return false;
  auto it = w.queues.upper_bound(w.last_user);
  if (it == w.queues.end()) it = w.queues.begin();
  *out = std::move(it->second.front());
  it->second.pop_front();
  w.last_user = it->first;
  if (it->second.empty()) w.queues.erase(it);
  return true;
}

void worker_main() {
  Worker &w = worker();
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&] { return w.stopping || !w.queues.empty(); });
    if (w.stopping) return;
    Job job;
    if (!next_job(w, &job)) continue;
    const int32_t uid = job.uid;
    lock.unlock();
    job.run();
    lock.lock();
    if (--w.held[uid] == 0) w.held.erase(uid);
    w.total--;
    w.done++;
    w.idle_cv.notify_all();
  }
}

// Queues the job when its user and the worker have room: true (the job is
// the worker's then); false leaves it as it was.
bool submit(Job &job) {
  Worker &w = worker();
  std::lock_guard<std::mutex> lock(w.mu);
  if (w.stopping) return false;
  const auto h = w.held.find(job.uid);
  if ((h != w.held.end() && h->second >= LOOKUP_USER_MAX) || w.total >= LOOKUP_TOTAL_MAX)
    return false;
  if (!w.thread.joinable()) w.thread = std::thread(worker_main);
  if (job.batch) {
    job.batch->outstanding.fetch_add(1);
    job.counted = true;
  }
  w.held[job.uid]++;
  w.total++;
  w.queues[job.uid].push_back(std::move(job));
  w.cv.notify_one();
  return true;
}

// What the listener's thread serves now: whose request, and the batch of
// look-ups it hands on.
thread_local const ListenerTurn *t_turn = nullptr;

bool take_record(void *, nic_record *r, const char *ip, const char *ip6) {
  const ListenerTurn *turn = t_turn;
  if (turn == nullptr) return false;
  Job job;
  job.uid = turn->uid;
  job.batch = turn->batch;
  job.ip = ip != nullptr ? ip : "";
  job.ip6 = ip6 != nullptr ? ip6 : "";
  job.rec = r;
  if (submit(job)) return true;
  // Not queued: the record stays the caller's.
  job.rec = nullptr;
  return false;
}

const handler_defer_sink g_sink = {take_record, nullptr};

}  // namespace

ListenerTurn::ListenerTurn(int32_t who, BatchPtr b)
    : uid(who), batch(b ? std::move(b) : std::make_shared<LookupBatch>()), was_(t_turn),
      was_sink_(handler_thread_sink()) {
  t_turn = this;
  handler_set_thread_sink(&g_sink);
  neighdp_set_thread_no_tool(true);
}

ListenerTurn::~ListenerTurn() {
  t_turn = was_;
  handler_set_thread_sink(was_sink_);
  neighdp_set_thread_no_tool(was_ != nullptr);
}

const ListenerTurn *listener_turn() { return t_turn; }

bool lookup_scan(int32_t uid, int family, const char *addr) {
  Job job;
  job.uid = uid;
  job.ip = addr;
  job.scan_family = family;
  return submit(job);
}

}  // namespace ctrl_detail

using namespace ctrl_detail;

void ctrl_lookups_stop() {
  Worker &w = worker();
  std::thread t;
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.stopping = true;
    for (auto &q : w.queues) {
      for (Job &j : q.second) {
        if (--w.held[j.uid] == 0) w.held.erase(j.uid);
        w.total--;
        dropped.push_back(std::move(j));
      }
    }
    w.queues.clear();
    w.cv.notify_all();
    t = std::move(w.thread);
  }
  dropped.clear();  // records freed, outside the lock
  // The run under way ends at the tool's limit at the latest.
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(w.mu);
  w.stopping = false;
  w.idle_cv.notify_all();
}

bool ctrl_lookups_wait_idle(int timeout_ms) {
  Worker &w = worker();
  std::unique_lock<std::mutex> lock(w.mu);
  return w.idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return w.total == 0; });
}

unsigned long ctrl_lookups_done() {
  Worker &w = worker();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.done;
}
