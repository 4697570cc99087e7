// The users dexa works for, and what each may have logged.
//
// Any local user can have dexa work without end: its control requests, and
// the periodic work its settings cause (a LAN list the address scans walk).
// Every line such work logs is counted to that user, whichever thread logs
// it: a thread working for a user says so (UserLogAs), and a thread that
// works for users logs through the gate user_log_gate (vlog_set_thread_gate).
// Of each user's lines at most USER_LOG_MAX are logged a minute (one line
// says when the rest of a minute's are not). Root's and dexa's own user's
// budgets are their own: no other user spends them.
#ifndef DEXA_UTILS_USER_LOG_H
#define DEXA_UTILS_USER_LOG_H

#include <cstdint>
#include <mutex>
#include <vector>

// No user: the daemon's own work (its configuration, the system's
// interfaces); its lines are not counted.
constexpr int32_t USER_NONE = -2;
constexpr int USER_LOG_MAX = 100;

// Root and dexa's own user.
bool user_trusted(int32_t uid);

// The user the calling thread works for, or USER_NONE.
int32_t user_log_current();
// Sets it (USER_NONE: none).
void user_log_set_current(int32_t uid);

// While it lives, the calling thread works for uid.
class UserLogAs {
 public:
  explicit UserLogAs(int32_t uid) : was_(user_log_current()) { user_log_set_current(uid); }
  ~UserLogAs() { user_log_set_current(was_); }
  UserLogAs(const UserLogAs &) = delete;
  UserLogAs &operator=(const UserLogAs &) = delete;

 private:
  int32_t was_;
};

// The gate of a thread that works for users: arg is the text naming its
// work in the line that says a user's further lines are not logged ("More
// messages of <arg> of user <uid> this minute are not logged"). 1 lets the
// line through.
int user_log_gate(void *arg, int level);

// Lines counted to uid in its current minute (tests), and every count
// forgotten.
int user_log_count(int32_t uid);
void user_log_reset();

// Counts per user per minute, for a bounded number of users at once: a
// minute begins with a user's first count after the last one ended. When
// the places run out, a place whose minute is over is taken; else root and
// dexa's own user take another user's, and the other users share one.
class UserMinutes {
 public:
  // Counts one more for uid at now (ms); its count in the minute then.
  int add(int32_t uid, uint64_t now);
  // Its count in the minute at now, without counting.
  int count(int32_t uid, uint64_t now);
  void clear();

 private:
  struct Place {
    int32_t uid;
    uint64_t since;  // start of its minute
    int count;
  };
  Place &place_of(int32_t uid, uint64_t now);
  std::mutex mu_;
  std::vector<Place> places_;
};

#endif
