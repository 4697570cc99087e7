// What the local daemons write to the IPC socket, as far as it is parsed
// before anything is stored or sent: the routing key, event ids, the vendor
// element of a probe request (hexadecimal text, TLVs, the report built from
// them), the Ethernet probe list and the master's RE list texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cm_ethevent.h"
#include "cm_evjson.h"
#include "cm_ipc.h"
#include "cm_lists.h"
#include "cm_utils.h"
#include "cm_wevent.h"

namespace {

// What the routing hands a message to: each key's own handler here, which
// checks that a message the handlers read as an object holds the key it
// was routed by (the routing reads the first JSON text of the message, the
// handlers refuse one with anything after it). Its reach test names them,
// so that a routing that hands nothing on shows.
void routed_by(const char *key, const char *msg)
{
	cm_jsonPtr root = cm_parseJson(msg);
	if (root && json_object_is_type(root.get(), json_type_object) &&
	    !json_object_object_get_ex(root.get(), key, nullptr))
		__builtin_trap();
}

int routed_wevent(const char *msg)
{
	routed_by("wevent", msg);
	return 1;
}

int routed_rc(const char *msg)
{
	routed_by("rc", msg);
	return 1;
}

int routed_ethevent(const char *msg)
{
	routed_by("ethevent", msg);
	return 1;
}

int routed_rast(const char *msg)
{
	routed_by("RAST", msg);
	return 1;
}

int routed_chksta(const char *msg)
{
	routed_by("CHKSTA", msg);
	return 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	cm_registerIpcHandler("wevent", routed_wevent);
	cm_registerIpcHandler("rc", routed_rc);
	cm_registerIpcHandler("ethevent", routed_ethevent);
	cm_registerIpcHandler("RAST", routed_rast);
	cm_registerIpcHandler("CHKSTA", routed_chksta);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Raw bytes as a vendor element.
	const int len = static_cast<int>(size > 255 ? 255 : size);
	for (int type : {3, 4, 5, 6, 15, 27, 200}) {
		int vlen = 0;
		unsigned char *v = cm_extractTlvData(data, len, type, &vlen);
		std::free(v);
	}
	cm_buildProbeReqReport(data, len, "02:4E:00:00:00:02");

	// The same bytes as a message text.
	const std::string text(reinterpret_cast<const char *>(data), size);
	const char *z = text.c_str();
	const char *key = nullptr;
	if (cm_ipcHandler h = cm_routeIpcMessage(z, &key)) {
		if (!key)
			__builtin_trap();
		h(z);
	}
	cm_jsonPtr root = cm_parseJson(z);
	std::string relist, relistX;
	cm_buildReListTexts(root.get(), &relist, &relistX);
	if (!root || !json_object_is_type(root.get(), json_type_object))
		return 0;
	json_object_object_foreach(root.get(), name, value)
	{
		(void)name;
		int id = 0;
		cm_eventId(cm_anyMember(value, "eid"), &id);
		json_object *vsie = cm_member(value, "vsie", json_type_string);
		if (vsie) {
			const std::string hex = std::string(json_object_get_string(vsie)).substr(0, 255);
			std::vector<unsigned char> bytes(hex.size() / 2 + 1);
			if (str2hex(hex.c_str(), bytes.data(), static_cast<int>(hex.size())))
				cm_buildProbeReqReport(bytes.data(), static_cast<int>(hex.size() / 2), "M");
		}
		json_object *list = cm_anyMember(value, "ether_list");
		if (list)
			cm_buildEthProbeReport("M", list);
	}
	return 0;
}
