// Stop signals and the wake-up pipe.
#include "hostagent/talvex-host/Signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/orv/Log.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Children.h"
#include "hostagent/talvex-host/Report.h"

namespace talvexhost {

namespace {

// How long a command may go on after a stop signal by default, and what is left for the
// transport's last sends; together well below the 2 s a service manager is promised.
const int kDefaultStopGraceMs = 1000;
const int kAbandonFlushMs = 500;
const int kMuteWaitMs = 200;

// Atomics, not volatile sig_atomic_t: the network thread reads them too, and only a lock-free
// atomic is both safe in a signal handler and ordered between threads.
std::atomic<bool> g_bStopRequested{false};
std::atomic<bool> g_bReopenRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need a lock-free flag");
// Posted by the signal handler (sem_post is async-signal-safe) for the watcher thread.
sem_t g_semStop;

// What the delivery context is doing, for the watcher.
struct _stDelivery {
    std::mutex mutex;
    std::condition_variable cond;
    bool bBusy = false;
    bool bAbandoned = false;  // the watcher gave up on the command in hand and ends the process
    std::string strType;
    std::function<void(int)> fnBeforeAbandon;
    int nAbandonStatus = 0;
    int nGraceMs = kDefaultStopGraceMs;
};

_stDelivery& Delivery()
{
    // Never destroyed: the watcher may look at it while the process runs its destructors.
    static auto* pDelivery = new _stDelivery();
    return *pDelivery;
}

// Ends the process when a stop signal finds a command that does not end within the grace.
// The module cannot be unloaded under a running command, so nothing of it is torn down.
void WatchStops()
{
    _stDelivery& d = Delivery();
    for (;;) {
        while (sem_wait(&g_semStop) != 0 && errno == EINTR) {
        }
        std::unique_lock<std::mutex> lock(d.mutex);
        if (!d.bBusy || d.cond.wait_for(lock, std::chrono::milliseconds(d.nGraceMs), [&d] { return !d.bBusy; })) {
            continue;
        }
        const std::string strText = "stop signal while a " + d.strType + " message is being handled: the program ends "
                                    "without waiting for it, and its answer is not sent";
        const std::function<void(int)> fnBefore = d.fnBeforeAbandon;
        const int nStatus = d.nAbandonStatus;
        d.bAbandoned = true;
        lock.unlock();
        Report(strText);
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "talvex-host", __LINE__, "%s", strText.c_str());
        // From here on nothing the command sends goes out: killing what it started lets it
        // finish, and its answer would otherwise race the exit below. Clearing a sink waits for
        // a send in flight, which a reader that does not read could hold: not for long.
        std::packaged_task<void()> mute([] {
            hostagent::SetOutgoingSink(nullptr);
            hostagent::SetUploadSink(nullptr);
        });
        std::future<void> muted = mute.get_future();
        std::thread(std::move(mute)).detach();
        muted.wait_for(std::chrono::milliseconds(kMuteWaitMs));
        // What the command started would outlive the host, writing its files for nobody.
        hostagent::KillRunningCommands();
        if (fnBefore) {
            fnBefore(kAbandonFlushMs);
        }
        hostagent::FlushLog();
        fflush(nullptr);
        _exit(nStatus);
    }
}
// Written to by the signal handler and by a writer that finds the output closed, so that the
// reading thread wakes up from poll() at once.
int g_nWakeFds[2] = {-1, -1};

void OnStopSignal(int)
{
    const int nSavedErrno = errno;
    g_bStopRequested = true;
    sem_post(&g_semStop);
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
    if (pipe2(g_nWakeFds, O_CLOEXEC | O_NONBLOCK) != 0 || sem_init(&g_semStop, 0, 0) != 0) {
        return false;
    }
    // The watcher takes no signal itself, so the handler always runs on another thread.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread(WatchStops).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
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

bool DeliverWatched(const std::string& strType, const std::string& strBody)
{
    _stDelivery& d = Delivery();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.bBusy = true;
        d.strType = strType;
    }
    const bool bHandled = hostagent::DeliverMessage(strType, strBody);
    std::unique_lock<std::mutex> lock(d.mutex);
    // Killing what an abandoned command started lets it return; had its caller gone on, it
    // would count the command as handled (a spool would forget it) before the exit.
    while (d.bAbandoned) {
        d.cond.wait(lock);
    }
    d.bBusy = false;
    d.cond.notify_all();
    return bHandled;
}

void SetBeforeAbandon(std::function<void(int nMs)> fn, int nExitStatus)
{
    _stDelivery& d = Delivery();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.fnBeforeAbandon = std::move(fn);
    d.nAbandonStatus = nExitStatus;
}

}  // namespace talvexhost

namespace talvexhost {

void SetStopGrace(int nMs)
{
    _stDelivery& d = Delivery();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.nGraceMs = nMs;
}

}  // namespace talvexhost
