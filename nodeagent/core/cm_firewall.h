// The WAN firewall rules that admit the agent's ports.
#ifndef NODEAGENT_CM_FIREWALL_H
#define NODEAGENT_CM_FIREWALL_H

// Longest wait for one iptables command (seconds).
constexpr int CM_IPTABLES_TIMEOUT = 10;

// Inserts (at the head of INPUT) or deletes the rule that admits proto/port
// on each WAN interface, one iptables command per interface.
void cm_wanFirewallRule(bool insert, const char *proto, const char *port);

#endif
