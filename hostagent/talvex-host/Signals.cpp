// The watch over a command that a stop signal finds running.
#include "hostagent/talvex-host/Signals.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/orv/Log.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Children.h"

namespace talvexhost {

namespace {

// How long a command may go on after a stop signal by default, and what is left for the
// transport's last sends; together well below the 2 s a service manager is promised.
const int kDefaultStopGraceMs = 1000;
const int kAbandonFlushMs = 500;
const int kMuteWaitMs = 200;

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
void PostStop()
{
    sem_post(&g_semStop);
}

}  // namespace

bool InstallStopWatcher()
{
    if (sem_init(&g_semStop, 0, 0) != 0) {
        return false;
    }
    // The watcher takes no signal itself, so the handler always runs on another thread.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread(WatchStops).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    SetStopHook(PostStop);
    return true;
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
