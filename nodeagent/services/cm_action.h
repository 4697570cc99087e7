// Actions the master orders a node to carry out (notify type 29): reboot,
// Wi-Fi restart and pushing a station to roam to another access point.
#ifndef NODEAGENT_CM_ACTION_H
#define NODEAGENT_CM_ACTION_H

struct json_object;

// The socket of the roaming assistant on this node.
#define CM_RAST_IPC_SOCKET_PATH "/var/run/rast_ipc_socket"

// Action ids.
enum {
	CM_ACTION_REBOOT = 1,
	CM_ACTION_RESTART_WIRELESS = 2,
	CM_ACTION_FORCE_ROAMING = 3,
};

// An action takes the message's "data" object; 1 handed on, 0 not.
using cm_actionFn = int (*)(json_object *data);
struct cm_actionEntry {
	int id;
	cm_actionFn handler;
};
// Searched from the first row; the first row with the id wins; the row with
// id 0 ends it.
extern const cm_actionEntry action_table[];

// The decrypted text of the notification: {"action_id": n, "data": {...}}.
// A text that does not parse is logged; a missing member or an id without
// a row does nothing.
void cm_actionHandler(const char *message);

int cm_actReboot(json_object *data);
int cm_actRestartWireless(json_object *data);
// "sta" (required text), "block_time" (optional, any JSON value),
// "target_ap" (optional text) become the assistant's force-roaming event
// {"CFG":{"EID":"7","STA":..,"BLOCK_TIME":..,"AP_TARGET_MAC":..}}. 0 when
// "sta" is missing or not a text, "target_ap" is not a text, a piece is
// longer than CM_RAST_PIECE_MAX or the event longer than CM_RAST_EVENT_MAX
// (nothing is sent then); 1 when the event was handed on.
int cm_actForceRomaing(json_object *data);
constexpr int CM_RAST_PIECE_MAX = 127;
constexpr int CM_RAST_EVENT_MAX = 511;

// Writes one text (without its NUL) to the roaming assistant in one write;
// the connection waits at most 2 s. 1 when written, 0 otherwise.
int cm_sendEventToRast(const char *text);

#endif
