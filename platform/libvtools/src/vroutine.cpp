// Periodic routines on one thread, and tasks on threads of their own.
#include "vdaemon.h"
#include "internal.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct Routine {
  routine_fn_t fn;
  void *arg;
  uint64_t interval_ms;  // always > 0
  uint64_t due_ms;
};

struct Scheduler {
  std::mutex mu;
  std::condition_variable cv;       // wakes the routine thread
  std::condition_variable done_cv;  // a call returned
  std::list<Routine> routines;      // registration order
  std::thread thread;
  bool running = false;
  bool stop = false;
  routine_fn_t current = nullptr;   // the routine being called
  std::thread::id thread_id;
  uint64_t generation = 0;          // a thread runs while this is its own
};

Scheduler &sched() {
  static Scheduler *s = new Scheduler;  // outlives every caller
  return *s;
}

// Runs on the routine thread until release sets stop or changes generation. A thread left detached
// by a release from inside a routine therefore exits, rather than running alongside a thread
// started by a later routine_init.
void routine_loop(uint64_t generation) {
  Scheduler &s = sched();
  std::unique_lock<std::mutex> lk(s.mu);
  while (!s.stop && s.generation == generation) {
    uint64_t now = vt::now_ms();
    auto next = s.routines.end();
    // Picks the routine due earliest. Because the comparison is strict, a tie goes to the one
    // registered first.
    for (auto it = s.routines.begin(); it != s.routines.end(); ++it)
      if (next == s.routines.end() || it->due_ms < next->due_ms) next = it;
    if (next == s.routines.end()) {
      // With no routines, the loop sleeps until register, unregister or release notifies cv.
      s.cv.wait(lk);
      continue;
    }
    if (next->due_ms > now) {
      // A timed wait rather than a sleep, so a new routine or a release wakes the loop early;
      // every wake rescans the list.
      s.cv.wait_for(lk, std::chrono::milliseconds(next->due_ms - now));
      continue;
    }
    // Copied out because routine_unregister can erase the list entry once the lock is dropped.
    Routine r = *next;
    // The next run is counted from this pass, not from when the call returns: interval 1000 found
    // due at now 5000 is next due at 6000, even if the call takes 300 ms.
    next->due_ms = now + r.interval_ms;
    // current lets routine_unregister on another thread wait until this call has returned.
    s.current = r.fn;
    // The call is made without the lock, so a routine can itself register, unregister or release.
    lk.unlock();
    r.fn(r.arg);
    lk.lock();
    s.current = nullptr;
    s.done_cv.notify_all();
  }
}

// Converts seconds to milliseconds, e.g. 3 gives 3000; zero or negative gives 0.
uint64_t seconds_ms(int s) { return s > 0 ? static_cast<uint64_t>(s) * 1000u : 0; }

// Every routine is periodic: an interval of 0 or below is the shortest one.
constexpr uint64_t kMinIntervalMs = 1000;
uint64_t interval_ms(int s) { return s > 0 ? seconds_ms(s) : kMinIntervalMs; }

}  // namespace

extern "C" int routine_init(void) {
  if (vt::should_fail("routine_init")) return -1;
  Scheduler &s = sched();
  std::lock_guard<std::mutex> g(s.mu);
  // A second init while the thread runs returns success without starting another.
  if (s.running) return 0;
  s.stop = false;
  try {
    // The new thread gets the incremented generation, and that value is what keeps its loop
    // running.
    s.thread = std::thread(routine_loop, ++s.generation);
  } catch (...) {
    return -1;
  }
  s.thread_id = s.thread.get_id();
  s.running = true;
  return 0;
}

extern "C" int routine_register(int interval_s, int delay_s, routine_fn_t fn, void *arg,
                                int run_now) {
  if (!fn || vt::should_fail("routine_register")) return -1;
  Scheduler &s = sched();
  std::lock_guard<std::mutex> g(s.mu);
  // Each function may be registered once; a second registration of the same fn is refused.
  for (const Routine &r : s.routines)
    if (r.fn == fn) return -1;
  Routine r;
  r.fn = fn;
  r.arg = arg;
  r.interval_ms = interval_ms(interval_s);
  uint64_t now = vt::now_ms();
  // The first run is immediate with run_now, else after delay_s when positive, else after one
  // interval; interval_s 0 and delay_s 0 give now + 1000.
  if (run_now)
    r.due_ms = now;
  else if (delay_s > 0)
    r.due_ms = now + seconds_ms(delay_s);
  else
    r.due_ms = now + r.interval_ms;
  try {
    s.routines.push_back(r);
  } catch (...) {
    return -1;
  }
  // Wakes the loop so its current wait takes the new due time into account.
  s.cv.notify_all();
  return 0;
}

extern "C" int routine_unregister(routine_fn_t fn) {
  Scheduler &s = sched();
  std::unique_lock<std::mutex> lk(s.mu);
  auto it = std::find_if(s.routines.begin(), s.routines.end(),
                         [fn](const Routine &r) { return r.fn == fn; });
  bool found = it != s.routines.end();
  if (found) s.routines.erase(it);
  // On the routine thread itself current may be this very fn, so waiting would never end.
  // Elsewhere, the wait means no call of fn is still running when this returns.
  bool on_thread = std::this_thread::get_id() == s.thread_id;
  if (!on_thread) s.done_cv.wait(lk, [&] { return s.current != fn; });
  s.cv.notify_all();
  return found ? 0 : -1;
}

extern "C" void routine_release(void) {
  Scheduler &s = sched();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(s.mu);
    // stop ends the current loop. The generation change also ends a thread that is detached here
    // and would otherwise outlive a new routine_init.
    s.stop = true;
    s.generation++;
    s.routines.clear();
    // The thread is joined outside the lock, since the loop must take mu to see stop.
    t = std::move(s.thread);
    s.cv.notify_all();
  }
  if (t.joinable()) {
    // Joining the calling thread itself would throw, hence the detach.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // released from a routine: the loop ends after it returns
    else
      t.join();
  }
  // running stays set until the old thread is joined or detached, so a routine_init in between
  // returns 0 without starting a thread.
  std::lock_guard<std::mutex> g(s.mu);
  s.running = false;
  s.thread_id = std::thread::id();
}

// Tasks.

struct vtask {
  // Shared by the task thread and its awaiter: done is set under mu after fn returns, and tid
  // names the task's thread.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread::id tid;
};

namespace {

// Maps each handle given out by task_async to the object behind it, until task_await removes it.
struct TaskTable {
  std::mutex mu;
  std::map<vtask_t *, std::shared_ptr<vtask>> live;  // not yet awaited to their end
};

TaskTable &tasks() {
  static TaskTable *t = new TaskTable;
  return *t;
}

}  // namespace

extern "C" vtask_t *task_async(task_fn_t fn, void *arg) {
  if (!fn || vt::should_fail("task_async")) return nullptr;
  std::shared_ptr<vtask> task(new (std::nothrow) vtask);
  if (!task) return nullptr;
  TaskTable &tt = tasks();
  // tt.mu is held until tid is set, and task_await looks handles up under the same mutex, so it
  // never reads tid before it is written.
  std::lock_guard<std::mutex> g(tt.mu);
  try {
    tt.live.emplace(task.get(), task);
    // The lambda owns a shared_ptr copy, so the vtask stays alive for the thread even after
    // task_await drops the table's reference.
    std::thread th([task, fn, arg] {
      fn(arg);
      std::lock_guard<std::mutex> lk(task->mu);
      task->done = true;
      task->cv.notify_all();
    });
    task->tid = th.get_id();
    th.detach();
  } catch (...) {
    // If the thread could not be created the handle is never returned, so its entry is dropped.
    tt.live.erase(task.get());
    return nullptr;
  }
  return task.get();
}

extern "C" int task_await(vtask_t *handle) {
  if (!handle) return -1;
  TaskTable &tt = tasks();
  std::shared_ptr<vtask> task;
  {
    std::lock_guard<std::mutex> g(tt.mu);
    auto it = tt.live.find(handle);
    // Unknown handles, and handles already awaited, give -1.
    if (it == tt.live.end()) return -1;
    task = it->second;
  }
  // Awaiting from the task's own thread would wait on itself forever, so it is refused.
  if (task->tid == std::this_thread::get_id()) return -1;
  {
    std::unique_lock<std::mutex> lk(task->mu);
    task->cv.wait(lk, [&] { return task->done; });
  }
  std::lock_guard<std::mutex> g(tt.mu);
  // The entry is erased only once done is set, so each handle can be awaited to completion once.
  tt.live.erase(handle);
  return 0;
}
