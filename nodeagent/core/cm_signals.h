// Signals and the main loop's waits: SIGTERM and SIGUSR1 are only recorded,
// for the main loop to handle, and wake the main loop out of its sleep.
#ifndef NODEAGENT_CM_SIGNALS_H
#define NODEAGENT_CM_SIGNALS_H

// Installed for SIGTERM and SIGUSR1: records the signal for the main loop.
void cm_installSignals();
// True when a stop request waits for the main loop (long waits of the loop
// check it and end early).
bool cm_stopPending();
// Sleeps up to ms on the main loop, ending early when a signal waits.
void cm_loopSleepMs(int ms);
// True when the signal (SIGTERM or SIGUSR1) was recorded since the last
// call; the record is taken.
bool cm_takeSignal(int sig);
// Wakes the main loop if it sleeps.
void cm_wakeMainLoop();

#endif
