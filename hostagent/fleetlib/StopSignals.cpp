// Stop signals and the wake-up pipe.
#include "hostagent/fleetlib/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace talvexhost {

namespace {

// Atomics, not volatile sig_atomic_t: the network thread reads them too, and only a lock-free
// atomic is both safe in a signal handler and ordered between threads.
std::atomic<bool> g_bStopRequested{false};
std::atomic<bool> g_bReopenRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need a lock-free flag");
// Called by the stop handler after the flag is set (SetStopHook).
std::atomic<void (*)()> g_pfnStopHook{nullptr};

// Written to by the signal handler and by a writer that finds the output closed, so that the
// reading thread wakes up from poll() at once.
int g_nWakeFds[2] = {-1, -1};

void OnStopSignal(int)
{
    const int nSavedErrno = errno;
    g_bStopRequested = true;
    void (*pfnHook)() = g_pfnStopHook.load();
    if (pfnHook != nullptr) {
        pfnHook();
    }
    WakeReader();
    errno = nSavedErrno;
}

void OnReopenSignal(int)
{
    const int nSavedErrno = errno;
    g_bReopenRequested = true;
    WakeReader();
    errno = nSavedErrno;
}

}  // namespace

void WakeReader()
{
    if (g_nWakeFds[1] >= 0) {
        const char c = 1;
        // A full pipe already holds a wake-up; nothing more to do.
        (void)!write(g_nWakeFds[1], &c, 1);
    }
}

bool InstallSignalHandlers()
{
    if (pipe2(g_nWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    // Restarted calls keep a long command undisturbed; poll() in the reading loop is never
    // restarted, and the wake-up pipe covers a signal that lands on another thread.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        return false;
    }

    // A reader that went away shows as EPIPE on write, which ends the program cleanly.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void SetStopHook(void (*pfnHook)())
{
    g_pfnStopHook = pfnHook;
}

bool StopRequested()
{
    return g_bStopRequested;
}

bool InstallReopenHandler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnReopenSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGHUP, &sa, nullptr) == 0;
}

bool TakeReopenRequest()
{
    // exchange: a SIGHUP between a test and a reset would be lost.
    return g_bReopenRequested.exchange(false);
}

int WakeFd()
{
    return g_nWakeFds[0];
}

void DrainWakeups()
{
    char szDrain[64];
    while (read(g_nWakeFds[0], szDrain, sizeof(szDrain)) > 0) {
    }
}

}  // namespace talvexhost
