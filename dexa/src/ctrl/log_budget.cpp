// The control server's log budget: what the requests of each user may have logged.
#include "ctrl/ctrl.h"
#include "ctrl/internal.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "utils/user_log.h"
#include "vlog.h"

namespace ctrl_detail {

// Any local user can send requests without end, and every line a request
// has logged (the command's own, the handlers' it calls, a setting's) is
// work for the log's reader, which may be slow. So the listener's thread
// logs through the users' gate (utils/user_log.h): each line logged while a
// request runs is counted to the user who sent it, in the budget that also
// counts the lines of the work its settings cause elsewhere, and of each
// user's at most USER_LOG_MAX are logged a minute. The gated thread never
// waits for the log either (vlog_set_thread_gate): a line the log has no
// room for is dropped and counted, and the count is logged once a minute.
int log_gate(void *, int level) {
  static char what[] = "control requests";
  return user_log_gate(what, level);
}

LogAs::LogAs(int32_t uid)
    : was_active_(user_log_current() != USER_NONE), was_uid_(user_log_current()) {
  user_log_set_current(uid);
}

LogAs::~LogAs() { user_log_set_current(was_active_ ? was_uid_ : USER_NONE); }

// Says, at most once a minute, how many lines the log had no room for.
void log_drops(uint64_t now) {
  static uint64_t last = 0;
  static unsigned long told = 0;
  const unsigned long dropped = vlog_dropped();
  if (dropped == told || (last != 0 && now - last < 60000)) return;
  vlog_warn("%lu log lines dropped so far: the log did not take them in time\n", dropped);
  if (vlog_dropped() != dropped) return;  // no room yet: said at a later turn
  last = now;
  told = dropped;
}

// A line that a request causes is logged once a minute per user: each
// message's minute (its *last) is kept apart for every user whose requests
// log it, so one user's lines never hide another's (root's "Import failed"
// is logged just after a user's). The server's own lines share *last.
bool log_due(uint64_t *last, uint64_t now) {
  const int32_t uid = user_log_current();
  if (uid == USER_NONE) {
    if (*last != 0 && now - *last < 60000) return false;
    *last = now;
    return true;
  }
  static std::mutex mu;
  static auto *per_message = new std::map<const uint64_t *, std::unique_ptr<UserMinutes>>;
  UserMinutes *minutes;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::unique_ptr<UserMinutes> &m = (*per_message)[last];
    if (!m) m.reset(new UserMinutes);
    minutes = m.get();
  }
  return minutes->add(uid, now) == 1;
}

}  // namespace ctrl_detail
