// The control server's log budget: what the requests of each user may have logged.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "vlog.h"

namespace ctrl_detail {

// Any local user can send requests without end, and every line a request
// has logged (the command's own, the handlers' it calls, a setting's) is
// work for the log's reader, which may be slow. So the listener's thread
// logs through a gate: each line logged while a request runs is counted to
// the user who sent it, and of each user's at most REQ_LOG_MAX are logged a
// minute (one line says when the rest of a minute's are not). Root's and
// dexa's own user's budgets are their own: no other user spends them. The
// gated thread never waits for the log either (vlog_set_thread_gate): a
// line the log has no room for is dropped and counted, and the count is
// logged once a minute.
constexpr int REQ_LOG_MAX = 100;
constexpr uint64_t kLogMinute = 60000;
// Budgets kept at once; beyond, users other than root and dexa's share one.
constexpr size_t kLogBudgets = 64;
constexpr int32_t kSharedBudget = INT32_MIN;

struct LogBudget {
  int32_t uid;
  uint64_t since;  // start of its minute
  int count;       // lines asked for in that minute
};

struct RequestLog {
  bool active = false;  // a request runs: its lines are counted
  int32_t uid = -1;     // whose
  std::vector<LogBudget> budgets;
};
thread_local RequestLog t_reqlog;

LogBudget &budget_of(int32_t uid, uint64_t now) {
  std::vector<LogBudget> &b = t_reqlog.budgets;
  for (LogBudget &k : b)
    if (k.uid == uid) return k;
  if (b.size() < kLogBudgets) {
    b.push_back(LogBudget{uid, now, 0});
    return b.back();
  }
  // A budget whose minute is over is taken; else root and dexa's own user
  // take one of another user's, and the other users share one.
  for (LogBudget &k : b) {
    if (now - k.since >= kLogMinute && k.uid != kSharedBudget) {
      k = LogBudget{uid, now, 0};
      return k;
    }
  }
  if (uid_trusted(uid)) {
    for (LogBudget &k : b) {
      if (!uid_trusted(k.uid) && k.uid != kSharedBudget) {
        k = LogBudget{uid, now, 0};
        return k;
      }
    }
  }
  for (LogBudget &k : b)
    if (k.uid == kSharedBudget) return k;
  b.back() = LogBudget{kSharedBudget, now, 0};
  return b.back();
}

int log_gate(void *, int) {
  RequestLog &t = t_reqlog;
  if (!t.active) return 1;  // the server's own lines, each limited where logged
  const uint64_t now = mg_millis();
  LogBudget &k = budget_of(t.uid, now);
  if (now - k.since >= kLogMinute) {
    k.since = now;
    k.count = 0;
  }
  if (++k.count <= REQ_LOG_MAX) return 1;
  if (k.count == REQ_LOG_MAX + 1) {
    t.active = false;
    vlog_warn("More messages of control requests of user %d this minute are not logged\n",
              static_cast<int>(t.uid));
    t.active = true;
  }
  return 0;
}

LogAs::LogAs(int32_t uid) : was_active_(t_reqlog.active), was_uid_(t_reqlog.uid) {
  t_reqlog.active = true;
  t_reqlog.uid = uid;
}

LogAs::~LogAs() {
  t_reqlog.active = was_active_;
  t_reqlog.uid = was_uid_;
}

// Says, at most once a minute, how many lines the log had no room for.
void log_drops(uint64_t now) {
  static uint64_t last = 0;
  static unsigned long told = 0;
  const unsigned long dropped = vlog_dropped();
  if (dropped == told || (last != 0 && now - last < kLogMinute)) return;
  vlog_warn("%lu log lines dropped so far: the log did not take them in time\n", dropped);
  if (vlog_dropped() != dropped) return;  // no room yet: said at a later turn
  last = now;
  told = dropped;
}

bool log_due(uint64_t *last, uint64_t now) {
  if (*last != 0 && now - *last < 60000) return false;
  *last = now;
  return true;
}

}  // namespace ctrl_detail
