// JSON helpers of the local event handlers: owned handles, typed member
// lookup and the event id, which daemons send as a number or as its text.
// Members come from other processes: a member of the wrong type (a JSON
// null included) is treated as absent by the typed lookups.
#ifndef NODEAGENT_CM_EVJSON_H
#define NODEAGENT_CM_EVJSON_H

#include <memory>
#include <string>

#include <json-c/json.h>

#include "cm_holders.h"

// The parsed text, or null (also for a text that holds more than one value).
cm_jsonPtr cm_parseJson(const char *text);
// The member when present and of that type, else nullptr.
json_object *cm_member(json_object *o, const char *name, json_type type);
// The member when present and not JSON null, else nullptr.
json_object *cm_anyMember(json_object *o, const char *name);
// An event id: a number, or a text read as a decimal number (the C
// library's conversion: "2" is 2, "x" is 0). False for null, an object,
// an array or a number outside the int range.
bool cm_eventId(json_object *v, int *id);
// The id of a daemon's event {"<name>":{"eid":n,...}}: false when the text
// does not parse ("error for json parse"), lacks the object or its id
// ("<objLabel> or eidObj is NULL!") or the id is no number ("invalid event
// id, dropped"). Logs under caller's name.
bool cm_eventIdOf(const char *text, const char *name, const char *objLabel, int *eid, const char *caller);
// The plain JSON text of a value ("null" for nullptr).
std::string cm_jsonText(json_object *v);

#endif
