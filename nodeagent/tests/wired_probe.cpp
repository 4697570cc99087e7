// Runs the agent's bridge routines inside a node and prints what they give,
// for the system tests: "clients" prints the wired-client report members
// and, per bridge named after it, the port list and each port's interface;
// "clientlist" prints the client-list payload (exit 1 when there is none);
// "wiredcheck" runs the wired-client change check and prints
// {"changed":n,"list":[...]}.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <json-c/json.h>

#include "cm_brutils.h"
#include "cm_clientlist.h"

int main(int argc, char **argv)
{
	if (argc == 2 && std::strcmp(argv[1], "clientlist") == 0) {
		static char buf[32736];
		if (cm_prepareClientListMsg(buf, sizeof(buf)) <= 0)
			return 1;
		std::printf("%s\n", buf);
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "wiredcheck") == 0) {
		json_object *list = json_object_new_array();
		const int changed = cm_needUpdateWiredClientlLst(list);
		std::printf("{\"changed\":%d,\"list\":%s}\n", changed,
			    json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN));
		json_object_put(list);
		return 0;
	}
	if (argc < 2 || std::strcmp(argv[1], "clients") != 0) {
		std::fprintf(stderr, "usage: wired_probe clients [bridge...] | clientlist | wiredcheck\n");
		return 2;
	}
	json_object *report = json_object_new_object();
	find_wired_client_list(report);
	json_object *bridges = json_object_new_object();
	for (int i = 2; i < argc; ++i) {
		json_object *b = json_object_new_object();
		const std::string ports = get_portno_by_bridge_name(argv[i]);
		json_object_object_add(b, "ports", json_object_new_string(ports.c_str()));
		std::istringstream in(ports);
		int p;
		while (in >> p)
			json_object_object_add(b, std::to_string(p).c_str(),
					       json_object_new_string(get_ifname_by_portno(argv[i], p)));
		json_object_object_add(bridges, argv[i], b);
	}
	json_object_object_add(report, "bridges", bridges);
	std::printf("%s\n", json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN));
	json_object_put(report);
	return 0;
}
