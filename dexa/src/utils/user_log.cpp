// The users dexa works for, and what each may have logged.
#include "utils/user_log.h"

#include <unistd.h>

#include <climits>

#include "vlog.h"
#include "vmg.h"

namespace {

// Milliseconds, the unit of now.
constexpr uint64_t kMinute = 60000;
// Places kept at once; beyond, users other than root and dexa's share one.
constexpr size_t kPlaces = 64;
// The shared place's uid; the reuse of places whose minute is over skips it.
constexpr int32_t kShared = INT32_MIN;

// Per thread; UserLogAs sets it and restores the previous one.
thread_local int32_t t_user = USER_NONE;

// Never deleted, so it outlives static destructors.
UserMinutes &budgets() {
  static UserMinutes *b = new UserMinutes;  // used until _exit
  return *b;
}

}  // namespace

bool user_trusted(int32_t uid) {
  return uid == 0 || (uid > 0 && static_cast<uid_t>(uid) == geteuid());
}

int32_t user_log_current() { return t_user; }

void user_log_set_current(int32_t uid) { t_user = uid; }

// Caller holds mu_. Tried in order: the uid's own place, a new one, any non-shared place whose
// minute is over, for a trusted uid an untrusted uid's place, then the shared place, made by
// overwriting the last one.
UserMinutes::Place &UserMinutes::place_of(int32_t uid, uint64_t now) {
  for (Place &k : places_)
    if (k.uid == uid) return k;
  if (places_.size() < kPlaces) {
    places_.push_back(Place{uid, now, 0});
    return places_.back();
  }
  for (Place &k : places_) {
    if (now - k.since >= kMinute && k.uid != kShared) {
      k = Place{uid, now, 0};
      return k;
    }
  }
  if (user_trusted(uid)) {
    for (Place &k : places_) {
      if (!user_trusted(k.uid) && k.uid != kShared) {
        k = Place{uid, now, 0};
        return k;
      }
    }
  }
  for (Place &k : places_)
    if (k.uid == kShared) return k;
  places_.back() = Place{kShared, now, 0};
  return places_.back();
}

int UserMinutes::add(int32_t uid, uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Place &k = place_of(uid, now);
  // Example: since 1000, now 61000: the minute is over, so counting restarts and this returns 1.
  if (now - k.since >= kMinute) {
    k.since = now;
    k.count = 0;
  }
  return ++k.count;
}

int UserMinutes::count(int32_t uid, uint64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Place &k : places_)
    if (k.uid == uid) return now - k.since >= kMinute ? 0 : k.count;
  return 0;
}

void UserMinutes::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  places_.clear();
}

int user_log_gate(void *arg, int) {
  const int32_t uid = t_user;
  if (uid == USER_NONE) return 1;  // the daemon's own lines, each limited where logged
  const int n = budgets().add(uid, mg_millis());
  if (n <= USER_LOG_MAX) return 1;
  // Only the first line over the limit warns; t_user is cleared meanwhile so the warning passes
  // this gate uncounted.
  if (n == USER_LOG_MAX + 1) {
    t_user = USER_NONE;
    vlog_warn("More messages of %s of user %d this minute are not logged\n",
              arg != nullptr ? static_cast<const char *>(arg) : "work", static_cast<int>(uid));
    t_user = uid;
  }
  return 0;
}

int user_log_count(int32_t uid) { return budgets().count(uid, mg_millis()); }

void user_log_reset() { budgets().clear(); }
