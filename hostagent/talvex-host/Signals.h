// Stopping the program: SIGINT and SIGTERM set a flag and wake the transport's loop through
// a pipe, which a writer that finds its peer gone may wake too.
#pragma once

namespace talvexhost {

// Installs the handlers and creates the wake-up pipe; SIGPIPE is ignored from then on.
bool InstallSignalHandlers();
// True once a stop signal arrived.
bool StopRequested();
// The read end of the wake-up pipe, for poll(); -1 before InstallSignalHandlers.
int WakeFd();
// Wakes the loop that polls WakeFd(); safe in a signal handler.
void WakeReader();
// Empties the wake-up pipe after poll() reported it readable.
void DrainWakeups();

}  // namespace talvexhost
