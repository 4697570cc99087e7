/*
 * Carries out the master's action messages on this node. cm_actionHandler parses the message,
 * reads "action_id" and "data", and walks action_table to the first row whose id matches. Reboot
 * and Wi-Fi restart only notify rc; the restart also enters the wireless-restart state. Force
 * roaming checks the data, repacks it as a CFG event and passes it to cm_sendEventToRast. That
 * function opens one non-blocking Unix stream connection to the roaming assistant for each event
 * and writes the text in a single send.
 */
#include "cm_action.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cm_dispatch.h"
#include "cm_holders.h"
#include "cm_log.h"
#include "shared.h"

namespace {

// Longest wait in poll for a non-blocking connect that is still in progress; a timeout or a poll
// error makes the send return 0.
constexpr int RAST_CONNECT_TIMEOUT_MS = 2000;
// Used both for the block_time piece and for the whole event, so the lengths that are checked are
// the lengths of the text that is sent.
constexpr int JSON_FLAGS = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// Gives nullptr both when o lacks the member and when the member's value is JSON null, because
// json_object_object_get_ex stores null in v in that case.
json_object *member(json_object *o, const char *name)
{
	json_object *v = nullptr;
	return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

} // namespace

const cm_actionEntry action_table[] = {
	{CM_ACTION_RESTART_WIRELESS, cm_actRestartWireless},
	{CM_ACTION_FORCE_ROAMING, cm_actForceRomaing},
	{CM_ACTION_REBOOT, cm_actReboot},
	{0, nullptr},
};

// Ignores data and returns 1 on every call; the result of notify_rc is not looked at.
int cm_actReboot(json_object *)
{
	notify_rc("reboot");
	return 1;
}

// rc is notified before the restart state is entered; both steps run on every call.
int cm_actRestartWireless(json_object *)
{
	notify_rc("restart_wireless");
	cm_enterWirelessRestartState();
	return 1;
}

int cm_actForceRomaing(json_object *data)
{
	if (!data || !json_object_is_type(data, json_type_object))
		return 0;
	// A "sta" whose value is JSON null also stops here, because member returns nullptr for it.
	json_object *sta = member(data, "sta");
	if (!sta)
		return 0;
	json_object *blockTime = member(data, "block_time");
	json_object *target = member(data, "target_ap");
	// Presence is checked apart from the value: a member set to JSON null counts as present even
	// though member returned nullptr. A null "target_ap" then fails the type check below, while a
	// null "block_time" is written as null.
	const bool hasBlockTime = json_object_object_get_ex(data, "block_time", nullptr);
	const bool hasTarget = json_object_object_get_ex(data, "target_ap", nullptr);
	// The station and the target are texts; anything else would change
	// what the assistant is told.
	if (!json_object_is_type(sta, json_type_string) ||
	    (hasTarget && !json_object_is_type(target, json_type_string))) {
		CM_LOG("invalid force roaming data\n");
		return 0;
	}
	// Checked before escaping. A 17-character MAC text passes the limit of 127, but quotes or
	// backslashes inside a piece make it longer once serialized.
	if (json_object_get_string_len(sta) > CM_RAST_PIECE_MAX ||
	    (hasTarget && json_object_get_string_len(target) > CM_RAST_PIECE_MAX)) {
		CM_LOG("force roaming data too long\n");
		return 0;
	}

	// root does not own cfg until the add below, so cfg is released by hand when root could not be
	// made; json_object_put ignores nullptr.
	JsonPtr root(json_object_new_object());
	json_object *cfg = json_object_new_object();
	if (!root || !cfg) {
		json_object_put(cfg);
		return 0;
	}
	json_object_object_add(root.get(), "CFG", cfg);
	json_object_object_add(cfg, "EID", json_object_new_string("7"));
	// json_object_get adds a reference, so the value stays in the caller's data tree and is also
	// shared by the event.
	json_object_object_add(cfg, "STA", json_object_get(sta));
	if (hasBlockTime) {
		// Written as the JSON value it is: a number stays a number, a
		// text stays a quoted text (json null when it is null).
		const char *bt = json_object_to_json_string_ext(blockTime, JSON_FLAGS);
		// The serialized value must fit the piece limit as well: 30 becomes "30" (2 characters),
		// and a text becomes its quoted, escaped form.
		if (!bt || std::strlen(bt) > static_cast<size_t>(CM_RAST_PIECE_MAX)) {
			CM_LOG("force roaming data too long\n");
			return 0;
		}
		json_object_object_add(cfg, "BLOCK_TIME", json_object_get(blockTime));
	}
	if (hasTarget)
		json_object_object_add(cfg, "AP_TARGET_MAC", json_object_get(target));

	// The text buffer belongs to root and stays valid until root is freed when the function
	// returns, which is after the send.
	const char *text = json_object_to_json_string_ext(root.get(), JSON_FLAGS);
	// Pieces that each pass the 127 limit can still add up, once escaped, to more than 511, so the
	// whole event is measured again.
	if (!text || std::strlen(text) > static_cast<size_t>(CM_RAST_EVENT_MAX)) {
		CM_LOG("force roaming event too long\n");
		return 0;
	}
	CM_LOG("force roaming event: %s\n", text);
	// The send result is ignored: 1 means the event was built and handed on, not that it was
	// delivered.
	cm_sendEventToRast(text);
	return 1;
}

void cm_actionHandler(const char *message)
{
	// A null message is treated like text that does not parse.
	JsonPtr o(message ? json_tokener_parse(message) : nullptr);
	if (!o) {
		CM_LOG("json_tokener_parse err!\n");
		return;
	}
	if (!json_object_is_type(o.get(), json_type_object))
		return;
	json_object *id = member(o.get(), "action_id");
	json_object *data = member(o.get(), "data");
	// Both members must be present. A JSON-null "data" passes this test and reaches the handler as
	// nullptr.
	if (!json_object_object_get_ex(o.get(), "action_id", nullptr) ||
	    !json_object_object_get_ex(o.get(), "data", nullptr))
		return;
	// A null or missing id gives 0, which never matches because the scan stops at the row with id
	// 0.
	const int actionId = json_object_get_int(id);
	for (const cm_actionEntry *e = action_table; e->id != 0; ++e) {
		if (e->id == actionId) {
			// The handler's return value is not used.
			e->handler(data);
			break;
		}
	}
}

int cm_sendEventToRast(const char *text)
{
	if (!text)
		return 0;
	Fd s;
	// SOCK_CLOEXEC keeps the descriptor out of any program started by exec. Fd closes it on every
	// return path.
	s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s.fd < 0) {
		CM_LOG("ipc socket error!\n");
		return 0;
	}
	const int flags = fcntl(s.fd, F_GETFL);
	if (flags < 0) {
		CM_LOG("F_GETFL error!\n");
		return 0;
	}
	// Non-blocking, so connect cannot hang. send then also fails at once, instead of waiting, when
	// the assistant does not read.
	if (fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		CM_LOG("F_SETFL error!\n");
		return 0;
	}
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	// The address was zeroed and at most sizeof - 1 bytes are copied, so sun_path always ends in a
	// NUL.
	std::strncpy(a.sun_path, CM_RAST_IPC_SOCKET_PATH, sizeof(a.sun_path) - 1);
	if (connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		// EINPROGRESS and EAGAIN are both waited for with poll; any other error ends the attempt.
		if (errno != EINPROGRESS && errno != EAGAIN) {
			CM_LOG("ipc connect error\n");
			return 0;
		}
		pollfd p{s.fd, POLLOUT, 0};
		int r;
		do
			r = poll(&p, 1, RAST_CONNECT_TIMEOUT_MS);
		while (r < 0 && errno == EINTR);
		// 0 means the 2 s passed; a negative value is a poll error other than EINTR.
		if (r <= 0) {
			CM_LOG("ipc connect error\n");
			return 0;
		}
	}
	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
		CM_LOG("getsockopt(SO_ERROR): %s\n", std::strerror(errno));
	const size_t n = std::strlen(text);
	// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A partial write
	// is reported as a failure.
	const ssize_t w = send(s.fd, text, n, MSG_NOSIGNAL);
	if (w < 0 || static_cast<size_t>(w) != n) {
		CM_LOG("error writing:%s\n", w < 0 ? std::strerror(errno) : "short write");
		return 0;
	}
	return 1;
}
