// The rules of the messages the node takes over TCP: one row per message
// type says who may send it, in which agent states, whether it must answer
// a message the node sent on the same connection and is still waiting on,
// and the shape its payload must have once opened. The dispatcher asks the
// rules before it runs a handler; a type without a row is never handled.
#ifndef NODEAGENT_CM_RULES_H
#define NODEAGENT_CM_RULES_H

#include <cstdint>

// Who may send a message.
enum class cm_from : uint8_t {
	MasterOpens, // the master, on a connection it opened to the node's port
	Master,      // the master, on any connection with it (announcements)
	Answer,      // the master, answering the node's message `answers` on that connection
};

// The payload once opened.
enum class cm_body : uint8_t {
	Unread,        // not read by the node
	PublicKey,     // PEM text (checked by the key exchange)
	Elements,      // nonce elements under the exchange's master key (checked there)
	SessionObject, // a JSON object under the session keys
	NewobObject,   // a JSON object under the onboarding key
	NewobText,     // a text under the onboarding key
	GroupObject,   // a JSON object under the onboarding network's key
};

// The JSON type a member must have.
enum class cm_json : uint8_t { Any, Int, Text, IntOrText, Object };

struct cm_field {
	const char *name;
	cm_json type;
	bool required;
};

// Agent states as a bit set (bit n: state n).
constexpr unsigned cm_stateBit(int state)
{
	return 1u << state;
}
constexpr unsigned CM_STATES_ANY = ~0u;

struct cm_msgRule {
	int type;
	cm_from from;
	unsigned states;
	int answers; // the node's message it answers (cm_from::Answer); -1: any
	cm_body body;
	const cm_field *fields; // ends with a field without a name; nullptr: none
};

extern const cm_msgRule cm_msgRules[];
const cm_msgRule *cm_findMsgRule(int type);

// What becomes of a frame.
enum class cm_verdict {
	Take,       // handle it
	Stranger,   // the peer is not the master: nothing is answered, the connection ends
	Unasked,    // no row, a state it has no place in, or an answer to nothing: changes nothing
	BadShape,   // from the master, but its opened text is not of its type, is pieced together from
		    // blocks of other payloads, was sealed for another type, or names a configuration
		    // version taken before with other content: answered as a failed message
};

// Judges a frame of this type (host order) with its payload of len bytes
// and CRC crc, read from fd on this thread. Refusals are logged once per
// episode. Take leaves the node's message it answers answered.
cm_verdict cm_judgeMessage(int fd, uint32_t type, const unsigned char *payload, uint32_t len, uint32_t crc);

// The handler of a frame judged Take on fd has run: took tells whether it
// handled the message. A master's payload taken is remembered (its blocks,
// itself, the version it carried); one the handler refused leaves nothing.
void cm_judgeHandled(int fd, bool took);

// Whether a peer may open a connection to the node's port: no row lets
// anyone but the master open an exchange there. A refusal is logged once
// per episode.
bool cm_mayConnect(const char *peerIp);

// The strict reading of an opened payload: the whole text up to the
// padding, at most one NUL and only at its end, one JSON value and nothing
// after it. True when it is an object whose members have the fields' types.
bool cm_textHasShape(const unsigned char *plain, int plainLen, const cm_field *fields);
// The reading a message type's row gives its payload: as above, with what
// the master may honestly send in that type (texts the node only stores
// may hold any bytes; the topology may be any JSON text), and without the
// members that mark another type's payload (a key, the join answer's
// private features, a configuration) in the lists the node writes for
// other programs.
bool cm_textHasTypeShape(int type, const unsigned char *plain, int plainLen);

// Refusals logged and counted so far (tests).
struct cm_refusalCount {
	long frames;
	long logged;
};
cm_refusalCount cm_refusals();

#endif
