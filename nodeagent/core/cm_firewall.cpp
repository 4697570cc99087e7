// The WAN firewall rules that admit the agent's ports.
#include "cm_firewall.h"

#include <sstream>
#include <string>
#include <vector>

#include "cm_log.h"
#include "cm_utils.h"
#include "shared.h"

void cm_wanFirewallRule(bool insert, const char *proto, const char *port)
{
	// One command per WAN interface: each name is its own argument, so a
	// list of interfaces never becomes one bogus interface name.
	std::istringstream words(nvram_get_or_empty("wan_ifnames"));
	std::string wan;
	bool any = false;
	while (words >> wan) {
		any = true;
		std::vector<std::string> args = {"iptables"};
		if (insert)
			args.insert(args.end(), {"-I", "INPUT", "1"});
		else
			args.insert(args.end(), {"-D", "INPUT"});
		args.insert(args.end(), {"-i", wan, "-p", proto, "--dport", port, "-j", "ACCEPT"});
		std::string line;
		std::vector<char *> argv;
		for (std::string &a : args) {
			line += (line.empty() ? "" : " ") + a;
			argv.push_back(&a[0]);
		}
		argv.push_back(nullptr);
		CM_LOG("%s\n", line.c_str());
		// A firewall command that hangs must not hold the stop for ever.
		_eval(argv.data(), nullptr, CM_IPTABLES_TIMEOUT, nullptr);
	}
	if (!any)
		CM_LOG("no WAN interface, no rule for %s port %s\n", proto, port);
}
