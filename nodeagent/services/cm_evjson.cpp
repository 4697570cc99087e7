/*
 * Gives the local event handlers a strict JSON parse, type-checked member lookup and a tolerant
 * reading of event ids. cm_parseJson accepts a text only when one JSON value fills it, with
 * nothing but blanks after it. The lookups return nullptr for a missing, null or mistyped member,
 * so callers can chain them without checking each step. cm_eventIdOf chains all three and logs the
 * step that fails under the caller's name.
 */
#include "cm_evjson.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cm_log.h"

cm_jsonPtr cm_parseJson(const char *text)
{
	if (!text)
		return nullptr;
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	// Length -1: the text's NUL ends it, so a bare number is whole too.
	cm_jsonPtr o(json_tokener_parse_ex(tok, text, -1));
	// A partial value, such as an unclosed object, leaves an error state set even if an object
	// came back, so both conditions are needed.
	const bool whole = o && json_tokener_get_error(tok) == json_tokener_success;
	// Blanks may follow the value; anything else is not one JSON text.
	size_t at = json_tokener_get_parse_end(tok);
	json_tokener_free(tok);
	if (!whole)
		return nullptr;
	// The tokener may count the closing NUL as read.
	const size_t n = std::strlen(text);
	// Clamping keeps the scan below inside the text's own bytes.
	if (at > n)
		at = n;
	// Example: "{} {}" stops parsing after the first "}"; the blank is skipped, "{" is found and
	// the text is rejected.
	while (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')
		++at;
	if (text[at] != '\0')
		return nullptr;
	return o;
}

json_object *cm_member(json_object *o, const char *name, json_type type)
{
	json_object *v = nullptr;
	if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, name, &v))
		return nullptr;
	return v && json_object_is_type(v, type) ? v : nullptr;
}

json_object *cm_anyMember(json_object *o, const char *name)
{
	json_object *v = nullptr;
	if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, name, &v))
		return nullptr;
	return v;
}

bool cm_eventId(json_object *v, int *id)
{
	if (!v)
		return false;
	// A boolean and any string are accepted with 0 or the strtol value. Only null, objects, arrays
	// and out-of-range numbers return false.
	switch (json_object_get_type(v)) {
	case json_type_int: {
		errno = 0;
		const int64_t n = json_object_get_int64(v);
		if (n < INT_MIN || n > INT_MAX)
			return false;
		*id = static_cast<int>(n);
		return true;
	}
	case json_type_double: {
		const double d = json_object_get_double(v);
		// NaN, infinities and values beyond int are refused before the cast, which would otherwise
		// be undefined.
		if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX)
			return false;
		*id = static_cast<int>(d);
		return true;
	}
	case json_type_boolean:
		*id = 0; // "true" and "false" are no numbers
		return true;
	case json_type_string: {
		const long n = std::strtol(json_object_get_string(v), nullptr, 10);
		*id = n < INT_MIN || n > INT_MAX ? 0 : static_cast<int>(n);
		return true;
	}
	default:
		return false;
	}
}

std::string cm_jsonText(json_object *v)
{
	const char *t = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	return t ? t : "";
}

bool cm_eventIdOf(const char *text, const char *name, const char *objLabel, int *eid, const char *caller)
{
	cm_jsonPtr root = cm_parseJson(text);
	if (!root) {
		cm_log(caller, __LINE__, "error for json parse\n");
		return false;
	}
	json_object *ev = cm_member(root.get(), name, json_type_object);
	// ev may be nullptr here; cm_anyMember then returns nullptr, and both cases are caught by one
	// test.
	json_object *eidObj = cm_anyMember(ev, "eid");
	if (!ev || !eidObj) {
		cm_log(caller, __LINE__, "%s or eidObj is NULL!\n", objLabel);
		return false;
	}
	if (!cm_eventId(eidObj, eid)) {
		cm_log(caller, __LINE__, "invalid event id, dropped\n");
		return false;
	}
	return true;
}
