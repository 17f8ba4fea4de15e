// Stopping the program: SIGINT and SIGTERM set a flag and wake the transport's loop through
// a pipe, which a writer that finds its peer gone may wake too. A command that is still
// running a moment after the signal (a read that blocks, a long diagnostic) cannot be waited
// for: the program then ends without its answer, and says so. Where the handler for it is
// installed, SIGHUP asks the same loop to reopen the files that log rotation moves.
#pragma once

#include <functional>
#include <string>

namespace talvexhost {

// Installs the handlers and creates the wake-up pipe; SIGPIPE is ignored from then on.
bool InstallSignalHandlers();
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

// Hands one message to the module as hostagent::DeliverMessage does, on the calling thread,
// under watch: if a stop signal comes while it runs and it has not ended within the grace
// (1 s unless SetStopGrace changed it), the process ends without its answer, and this call
// does not return.
bool DeliverWatched(const std::string& strType, const std::string& strBody);
// What is done just before such an end, given the milliseconds it may take (a transport sends
// on what it was handed before; null: nothing), and the exit status the process ends with.
void SetBeforeAbandon(std::function<void(int nMs)> fn, int nExitStatus = 0);
// How long a command may go on after a stop signal; what a transport that keeps what is left
// for its next start (the fleet's) may lengthen.
void SetStopGrace(int nMs);

}  // namespace talvexhost
