// What is pending for the master (the wireless events, the changed
// settings) is a JSON object that may grow past what one message carries.
// These routines take it apart into its members, measure them as json-c
// writes them, and build pieces of it that each go whole in a message of
// their own.
#ifndef NODEAGENT_CM_JSONPIECES_H
#define NODEAGENT_CM_JSONPIECES_H

#include <cstddef>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "cm_holders.h"

// A member that moves whole: its keys, outermost first, and its value
// (owned by the object it was found in).
struct cm_jsonLeaf {
	std::vector<std::string> path;
	json_object *value;
};

// The members of obj that move whole, in order: those depth levels of
// objects down, and those above that which are no objects. None when obj
// is no object.
std::vector<cm_jsonLeaf> cm_jsonLeaves(json_object *obj, int depth);

// The length of "key":value in the text json-c writes with flags.
size_t cm_jsonMemberLen(const std::string &key, json_object *value, int flags);

// A piece: the members it holds, their nesting kept.
struct cm_jsonPiece {
	JsonPtr obj;
	std::vector<std::vector<std::string>> paths;
};

// Splits obj in order into pieces (leaves as cm_jsonLeaves gives them):
// the text (flags) of the first piece is at most firstRoom characters, of
// every other at most room. The first piece is always there, maybe empty;
// the others hold members. A member that fits in no piece is left out and
// its path goes to *dropped.
std::vector<cm_jsonPiece> cm_splitJson(json_object *obj, int depth, size_t firstRoom, size_t room, int flags,
				       std::vector<std::vector<std::string>> *dropped);

// Puts value (a new reference) at path in obj, making the objects on the
// way; nothing when a member on the way is no object.
void cm_copyJsonPath(json_object *obj, const std::vector<std::string> &path, json_object *value);

// Removes the member at path from obj (nothing when it is not there).
void cm_removeJsonPath(json_object *obj, const std::vector<std::string> &path);

#endif
