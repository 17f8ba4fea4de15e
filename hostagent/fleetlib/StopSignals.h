// Stopping a program: SIGINT and SIGTERM set a flag and wake the program's loop through a
// pipe, which a writer that finds its peer gone may wake too. Where the handler for it is
// installed, SIGHUP asks the same loop to reopen the files that log rotation moves.
#pragma once

namespace talvexhost {

// Installs the handlers and creates the wake-up pipe; SIGPIPE is ignored from then on.
bool InstallSignalHandlers();
// What the stop handler calls after setting the flag; it runs in the signal handler, so it
// must be async-signal-safe.
void SetStopHook(void (*pfnHook)());
// True once a stop signal arrived.
bool StopRequested();
// After InstallSignalHandlers: SIGHUP wakes the loop instead of ending the program.
bool InstallReopenHandler();
// True once for each SIGHUP (several before a call count as one).
bool TakeReopenRequest();
// The read end of the wake-up pipe, for poll(); -1 before InstallSignalHandlers.
int WakeFd();
// Wakes the loop that polls WakeFd(); safe in a signal handler.
void WakeReader();
// Empties the wake-up pipe after poll() reported it readable.
void DrainWakeups();

}  // namespace talvexhost
