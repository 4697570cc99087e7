// Texts from the agent to the router's local daemons (roaming assistant,
// diagnostics daemon): one text per connection on the daemon's stream
// socket.
#ifndef NODEAGENT_CM_DAEMON_SOCK_H
#define NODEAGENT_CM_DAEMON_SOCK_H

// Longest wait for a daemon to take the connection.
constexpr int CM_DAEMON_CONNECT_TIMEOUT_MS = 2000;

// Writes text (without its NUL) to the daemon listening on path, in one
// write. Neither the connection nor the write blocks the calling thread for
// longer than the time limit: a missing daemon, one whose queue is full or
// one that does not read fails at once or within the limit. Failures are
// logged under caller's name. 1 when the whole text was written, else 0.
int cm_sendToDaemonSocket(const char *path, const char *text, const char *caller);

#endif
