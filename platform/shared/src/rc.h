// The service controller's waiting calls, with the limit as a value: what
// notify_rc_and_wait_1min does with its minute, for any limit. The library's
// own tests use it to follow a wait to its end in a few seconds.
#ifndef PLATFORM_SHARED_RC_H
#define PLATFORM_SHARED_RC_H

namespace platform {

// The limit of notify_rc_and_wait_1min, in milliseconds.
extern const int kRcWait1minMs;

// Journals the request under call's name and runs its hooks; waits for them
// at most limit_ms (0: without limit). As notify_rc_and_wait_1min otherwise.
int rc_request_and_wait(const char *call, const char *actions, int limit_ms);

} // namespace platform

#endif
