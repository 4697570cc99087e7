// Switch-over of an admitted new node: the common client profile becomes
// every Wi-Fi unit's profile, the router becomes a mesh node, and init is
// asked to restart the system.
#ifndef NODEAGENT_CM_NEWOB_SWITCH_H
#define NODEAGENT_CM_NEWOB_SWITCH_H

void newob_save_profile();
void newob_save_para();
// Asks init (process 1) to restart the system; reboot is 1 for a restart.
void newob_switch_re(int reboot);

#endif
