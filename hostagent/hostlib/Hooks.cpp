// The stand-in host's replaceable pauses, clock, log observer and file path hooks.
//
// Each hook sits behind a reader-writer lock: callers invoke it under a reader lock, setters
// swap it under the writer lock. A setter therefore returns only once no call into the old
// function is still running, so test support objects may clear their hook in the destructor
// and be gone safely afterwards.
#include "hostagent/hostlib/internal/Hooks.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace hostagent {
namespace hooks {

namespace {

// Holds a reader lock for the duration of one hook call.
class CReadLockUtil {
public:
    explicit CReadLockUtil(std::shared_mutex& lock) : m_lock(lock) { m_lock.lock_shared(); }
    ~CReadLockUtil() { m_lock.unlock_shared(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    std::shared_mutex& m_lock;
};

template <class Fn>
struct _stHook {
    std::shared_mutex lock;
    Fn fn;
};

// Never destroyed: modules may log or pause while the process runs its static destructors.
_stHook<std::function<void(unsigned int)>>& SleepHook()
{
    static auto* pHook = new _stHook<std::function<void(unsigned int)>>();
    return *pHook;
}

_stHook<std::function<int64_t()>>& ClockHook()
{
    static auto* pHook = new _stHook<std::function<int64_t()>>();
    return *pHook;
}

_stHook<std::function<void(int, const std::string&)>>& LogHook()
{
    static auto* pHook = new _stHook<std::function<void(int, const std::string&)>>();
    return *pHook;
}

_stHook<std::function<void(const std::string&, const std::string&)>>& StepHook()
{
    static auto* pHook = new _stHook<std::function<void(const std::string&, const std::string&)>>();
    return *pHook;
}

// Looked at on every CFileUtil::IsFile: the flag spares the lock while no hook is set.
struct _stPathHooks {
    std::shared_mutex lock;
    std::atomic<bool> bAny{false};
    std::function<std::string(const std::string&)> fnMap;
    std::function<bool(const std::string&)> fnWriteFails;
};

_stPathHooks& PathHooks()
{
    static auto* pHooks = new _stPathHooks();
    return *pHooks;
}

template <class Hook, class Fn>
void Replace(Hook& hook, Fn fn)
{
    std::unique_lock<std::shared_mutex> lock(hook.lock);
    hook.fn = std::move(fn);
}

void RealPause(unsigned int nMs)
{
    timespec ts;
    ts.tv_sec = nMs / 1000;
    ts.tv_nsec = static_cast<long>(nMs % 1000) * 1000000L;
    // A signal must not cut a pause short.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void SetSleepHook(std::function<void(unsigned int nMs)> fn)
{
    Replace(SleepHook(), std::move(fn));
}

void Pause(unsigned int nMs)
{
    auto& hook = SleepHook();
    {
        CReadLockUtil lock(hook.lock);
        if (hook.fn) {
            hook.fn(nMs);
            return;
        }
    }
    // Sleep outside the lock so a real pause never holds up a setter.
    RealPause(nMs);
}

void SetClockHook(std::function<int64_t()> fn)
{
    Replace(ClockHook(), std::move(fn));
}

int64_t ReadClock()
{
    auto& hook = ClockHook();
    CReadLockUtil lock(hook.lock);
    if (hook.fn) {
        return hook.fn();
    }
    return MonotonicMs();
}

void SetLogObserver(std::function<void(int nLevel, const std::string& strText)> fn)
{
    Replace(LogHook(), std::move(fn));
}

void NotifyLog(int nLevel, const std::string& strText)
{
    auto& hook = LogHook();
    CReadLockUtil lock(hook.lock);
    if (hook.fn) {
        hook.fn(nLevel, strText);
    }
}

void SetStepObserver(std::function<void(const std::string& strStep, const std::string& strWhat)> fn)
{
    Replace(StepHook(), std::move(fn));
}

void NotifyStep(const std::string& strStep, const std::string& strWhat)
{
    auto& hook = StepHook();
    CReadLockUtil lock(hook.lock);
    if (hook.fn) {
        hook.fn(strStep, strWhat);
    }
}

void SetPathMapHook(std::function<std::string(const std::string& strPath)> fn)
{
    _stPathHooks& hooks = PathHooks();
    std::unique_lock<std::shared_mutex> lock(hooks.lock);
    hooks.fnMap = std::move(fn);
    hooks.bAny = hooks.fnMap || hooks.fnWriteFails;
}

std::string MapPath(const std::string& strPath)
{
    _stPathHooks& hooks = PathHooks();
    if (!hooks.bAny) {
        return strPath;
    }
    CReadLockUtil lock(hooks.lock);
    return hooks.fnMap ? hooks.fnMap(strPath) : strPath;
}

void SetWriteFailHook(std::function<bool(const std::string& strPath)> fn)
{
    _stPathHooks& hooks = PathHooks();
    std::unique_lock<std::shared_mutex> lock(hooks.lock);
    hooks.fnWriteFails = std::move(fn);
    hooks.bAny = hooks.fnMap || hooks.fnWriteFails;
}

bool WriteFails(const std::string& strPath)
{
    _stPathHooks& hooks = PathHooks();
    if (!hooks.bAny) {
        return false;
    }
    CReadLockUtil lock(hooks.lock);
    return hooks.fnWriteFails && hooks.fnWriteFails(strPath);
}

}  // namespace hooks
}  // namespace hostagent
