// The built-in table of router models with their onboarding times (reboot,
// connection and traffic time-outs, seconds): what a master needs to know
// to wait for a new node of that model through its switch-over.
#include "cm_newob.h"

const model_timeout_entry model_timeout_table[] = {
	{"RT-AX1800", 120, 90, 90},
	{"RT-AX3000", 110, 90, 90},
	{"RT-AX5400", 130, 120, 120},
	{"RT-AX6000", 140, 120, 150},
	{"RT-AXE7800", 150, 150, 180},
	{"RT-AC1300", 90, 60, 60},
	{"RT-AC2200", 100, 90, 90},
	{"RP-AX56", 80, 60, 60},
	{"RP-AX58", 85, 60, 60},
	{"MX-NODE1", 50, 60, 60},
	{"MX-NODE2", 70, 90, 120},
	{"MX-TRIO", 150, 150, 180},
	{nullptr, 0, 0, 0},
};
