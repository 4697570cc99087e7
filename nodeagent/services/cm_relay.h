// What the roaming and diagnostics relays share: datagrams to and from the
// other nodes under the group key, the texts of the local daemons' events
// and the table rows that dispatch them.
#ifndef NODEAGENT_CM_RELAY_H
#define NODEAGENT_CM_RELAY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json-c/json.h>

#include "cm_holders.h"

// A row {id, handler} of a dispatch table: searched in order, the first row
// with the id wins, a row whose id is below 1 ends the table.
template <typename Fn> struct eid_handler_entry {
	int id;
	Fn handler;
};
template <typename Fn> Fn cm_findEidHandler(const eid_handler_entry<Fn> *table, int id)
{
	for (const eid_handler_entry<Fn> *e = table; e->id >= 1; ++e)
		if (e->id == id)
			return e->handler;
	return nullptr;
}

// A decrypted datagram's text; wiped and freed with its owner.
using cm_plainPtr = Plain;

// A node-wide named lock (file_lock) held for a scope; a lock that cannot
// be taken (h below 0) is not released.
struct cm_namedLock {
	int h;
	explicit cm_namedLock(const std::string &name);
	~cm_namedLock();
	cm_namedLock(const cm_namedLock &) = delete;
	cm_namedLock &operator=(const cm_namedLock &) = delete;
};

// The br0 broadcast address of the agent context as dotted text.
std::string cm_broadcastText();

// The member a node adds to every text it seals under the group key: 16
// random hexadecimal digits, so that each datagram sent is one of its own
// (outside the object the daemons read).
#define CM_GROUP_NONCE "NONCE"

// Sends text (with its NUL) to ip as one datagram of type under the
// current group key, with a CM_GROUP_NONCE member when text is a JSON
// object. For CM_GROUP_KEY_GRACE seconds after a new first group key
// replaced another, a second datagram carries the same text under the
// replaced key. Logs under caller's name: "key is not ready !!!",
// "no group key be selected", "Failed to MALLOC() !!!", "Fail to send UDP
// packet to %s!". 1 when sent.
int cm_sendGroupPacket(int type, const char *text, const char *ip, const char *caller);

// The plaintext of a datagram's payload under the group key (the slot in
// force first, then the other, then the key a new first key replaced, for
// a moment): a NUL-terminated text, or empty with the failure logged ("key
// is not ready !!!", "no group key be selected", "Failed to aes_decrypt()
// !!!"). A JSON text is taken as cm_groupseen.h says: a copy (its NONCE
// seen), a splice of blocks seen under the key that opened it, or one with
// a NONCE no node seals is dropped and logged.
cm_plainPtr cm_openGroupPacket(const unsigned char *payload, int len, const char *sender, const char *caller);

// A member of obj (nullptr when obj is no object or lacks it).
json_object *cm_member(json_object *obj, const char *name);
// A member's integer: an integer, or a text that is a whole decimal
// number; false otherwise (absent, other types, other texts).
bool cm_memberInt(json_object *obj, const char *name, int *out);
// A member's text form: a text as it is, any other value as its JSON text;
// empty when absent.
std::string cm_memberText(json_object *obj, const char *name);
// A MAC address text: six pairs of hexadecimal digits joined by colons.
bool cm_isMacText(const std::string &s);

// {"CFG": {every member of root's object under key, in order, each as a
// text, then "PIP": sender when one is given}} as JSON text. Empty when
// root has no such object, or when the text would be longer than max
// characters (a cut text is no JSON; logged).
std::string cm_convertMembers(json_object *root, const char *key, const char *sender, size_t max,
			      const char *caller);
// The same for a JSON text, written into out (size bytes with the NUL; ""
// when there is nothing to write): the length written, 0 when out is null
// or size below 1.
int cm_convertText(const char *text, const char *key, const char *sender, char *out, int size, const char *caller);

// The handlers of a relay's datagrams: payload, its length, the sender.
using cm_relayPacketFn = int (*)(const unsigned char *, int, const char *);
// A datagram handed to the handler of its type in table (type and len in
// network order). 0 when no handler has the type ("no corresponding
// function pointer(%d)"), the length passes CM_UDP_BUF_LEN, or the handler
// fails ("fail to process corresponding packet"); with trace "process
// packet (%d)" is logged before the handler runs. Logs under caller's name.
int cm_runRelayPacket(const eid_handler_entry<cm_relayPacketFn> *table, uint32_t type, uint32_t len,
		      const unsigned char *payload, const char *sender, bool trace, const char *caller);

#endif
