/*
 * Flattens a JSON object into leaves (key paths with their values), then packs them in order into
 * new objects, counting each object's written length up front instead of writing it. For each
 * leaf, added_len prices the objects and commas the current piece still lacks plus the member
 * itself, and insert builds exactly that. So the running length in cm_splitJson matches what
 * json-c writes with the same flags.
 */
#include "cm_jsonpieces.h"

#include <cstring>

namespace {

// Depth 1 makes every member a leaf, and each further level lets an object member be opened. An
// opened object that is empty yields no leaf, so it reaches no piece.
void collect(json_object *obj, int depth, std::vector<std::string> *path, std::vector<cm_jsonLeaf> *out)
{
	json_object_object_foreach(obj, key, value)
	{
		path->push_back(key);
		if (depth > 1 && value && json_object_is_type(value, json_type_object))
			collect(value, depth - 1, path, out);
		else
			out->push_back({*path, value});
		path->pop_back();
	}
}

size_t text_len(json_object *value, int flags)
{
	size_t len = 0;
	json_object_to_json_string_length(value, flags, &len);
	return len;
}

// The member of name in o when it is an object.
json_object *child(json_object *o, const std::string &name)
{
	json_object *c = nullptr;
	if (json_object_object_get_ex(o, name.c_str(), &c) && c && json_object_is_type(c, json_type_object))
		return c;
	return nullptr;
}

// What adding the leaf to piece adds to its text: the objects of its path
// that the piece lacks, then the member itself, each with the comma
// before it when its object holds members already.
size_t added_len(json_object *piece, const std::vector<std::string> &path, size_t memberLen, int flags)
{
	size_t add = 0;
	json_object *o = piece;
	for (size_t i = 0; i < path.size(); ++i) {
		const bool last = i + 1 == path.size();
		json_object *c = (o && !last) ? child(o, path[i]) : nullptr;
		if (c) {
			o = c;
			continue;
		}
		// Only the first missing object can already hold members; deeper ones are counted as new
		// and empty, so they take no comma. Example: piece {"a":{"b":1}} and leaf a.c of member
		// length 5: "a" exists, and "c" adds 1 + 5 = 6.
		const size_t comma = o && json_object_object_length(o) > 0 ? 1 : 0;
		if (last) {
			add += comma + memberLen;
		} else {
			JsonPtr empty(json_object_new_object());
			add += comma + cm_jsonMemberLen(path[i], empty.get(), flags);
		}
		o = nullptr; // deeper objects are new and empty
	}
	return add;
}

void insert(json_object *piece, const cm_jsonLeaf &leaf)
{
	json_object *o = piece;
	for (size_t i = 0; i + 1 < leaf.path.size(); ++i) {
		json_object *c = child(o, leaf.path[i]);
		if (!c) {
			c = json_object_new_object();
			json_object_object_add(o, leaf.path[i].c_str(), c);
		}
		o = c;
	}
	json_object_object_add(o, leaf.path.back().c_str(), json_object_get(leaf.value));
}

cm_jsonPiece new_piece()
{
	cm_jsonPiece p;
	p.obj.reset(json_object_new_object());
	return p;
}

} // namespace

std::vector<cm_jsonLeaf> cm_jsonLeaves(json_object *obj, int depth)
{
	std::vector<cm_jsonLeaf> out;
	if (obj && json_object_is_type(obj, json_type_object)) {
		std::vector<std::string> path;
		collect(obj, depth, &path, &out);
	}
	return out;
}

size_t cm_jsonMemberLen(const std::string &key, json_object *value, int flags)
{
	// The key is written with the escapes of a string value.
	JsonPtr k(json_object_new_string(key.c_str()));
	// The key's quoted text, 1 for the colon, then the value's text or 4 for a null value: key a
	// with value 5 gives 3 + 1 + 1 = 5 for "a":5.
	return text_len(k.get(), flags) + 1 + (value ? text_len(value, flags) : 4);
}

std::vector<cm_jsonPiece> cm_splitJson(json_object *obj, int depth, size_t firstRoom, size_t room, int flags,
				       std::vector<std::vector<std::string>> *dropped)
{
	std::vector<cm_jsonPiece> pieces;
	pieces.push_back(new_piece());
	size_t len = 2; // "{}"
	for (const cm_jsonLeaf &leaf : cm_jsonLeaves(obj, depth)) {
		const size_t member = cm_jsonMemberLen(leaf.path.back(), leaf.value, flags);
		cm_jsonPiece *cur = &pieces.back();
		const size_t limit = pieces.size() == 1 ? firstRoom : room;
		size_t add = cur->obj ? added_len(cur->obj.get(), leaf.path, member, flags) : 0;
		// An overflowing leaf, or a piece that could not be allocated, opens a new piece. The
		// first piece stays as it is, possibly empty, when its smaller firstRoom is what the leaf
		// exceeds.
		if (!cur->obj || len + add > limit) {
			// A member that does not fit an empty piece of full room
			// fits nowhere.
			if (pieces.size() > 1 && cur->paths.empty()) {
				if (dropped)
					dropped->push_back(leaf.path);
				continue;
			}
			pieces.push_back(new_piece());
			cur = &pieces.back();
			len = 2;
			add = cur->obj ? added_len(cur->obj.get(), leaf.path, member, flags) : 0;
			// Too long even for a fresh piece of full room: the leaf is dropped, and the empty
			// piece waits for the next leaf.
			if (!cur->obj || len + add > room) {
				if (dropped)
					dropped->push_back(leaf.path);
				continue;
			}
		}
		insert(cur->obj.get(), leaf);
		cur->paths.push_back(leaf.path);
		len += add;
	}
	if (pieces.size() > 1 && pieces.back().paths.empty())
		pieces.pop_back();
	return pieces;
}

void cm_copyJsonPath(json_object *obj, const std::vector<std::string> &path, json_object *value)
{
	json_object *o = obj;
	for (size_t i = 0; o && i + 1 < path.size(); ++i) {
		json_object *next = child(o, path[i]);
		if (!next) {
			// A member on the way that exists but is no object stops the copy rather than being
			// replaced.
			if (!json_object_is_type(o, json_type_object) || json_object_object_get_ex(o, path[i].c_str(), nullptr))
				return;
			next = json_object_new_object();
			if (!next)
				return;
			json_object_object_add(o, path[i].c_str(), next);
		}
		o = next;
	}
	if (o && !path.empty() && json_object_is_type(o, json_type_object))
		json_object_object_add(o, path.back().c_str(), json_object_get(value));
}

void cm_removeJsonPath(json_object *obj, const std::vector<std::string> &path)
{
	json_object *o = obj;
	// A missing or non-object member on the way leaves o null, so nothing is removed.
	for (size_t i = 0; o && i + 1 < path.size(); ++i)
		o = child(o, path[i]);
	if (o && !path.empty() && json_object_is_type(o, json_type_object))
		json_object_object_del(o, path.back().c_str());
}
