// Stopping the program (fleetlib/StopSignals.h): a command that is still running a moment
// after the stop signal (a read that blocks, a long diagnostic) cannot be waited for: the
// program then ends without its answer, and says so.
#pragma once

#include <functional>
#include <string>

#include "hostagent/fleetlib/StopSignals.h"

namespace talvexhost {

// Starts the watch below; with InstallSignalHandlers, a stop signal then ends a command that
// outlives its grace.
bool InstallStopWatcher();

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
