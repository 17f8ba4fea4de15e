// Interval timers, all run by one host timer thread.
//
// The thread calls each timer's timeEvent outside its lock and records which timer is
// running, so killTimer (and the destructor) on another thread can wait until that call has
// returned, while a killTimer from inside timeEvent, on the timer thread itself, returns at
// once instead of waiting for itself.
//
// Timer events come into the module, which is built without exceptions: what one lets out,
// and what starting the thread throws, is logged at the host's edge instead of passing
// through the module's frames.
#include "host/orv/Timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "hostagent/hostlib/internal/Edge.h"

namespace orv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kWithoutEnd = 4294967295UL;

struct _stTimer {
    CTimerEvent* pOwner = nullptr;
    Clock::duration interval;
    Clock::time_point due;
    unsigned long nCount = 0;  // kWithoutEnd: fires until killed
    unsigned long nFired = 0;
};

class CTimerThread {
public:
    // Never destroyed: the detached thread uses it until the process ends.
    static CTimerThread& Instance()
    {
        static auto* pInstance = new CTimerThread();
        return *pInstance;
    }

    // 0 (logged) when the timer cannot be kept or the thread that runs it cannot start.
    unsigned long Start(CTimerEvent* pOwner, unsigned int nIntervalMs, unsigned long nCount)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const unsigned long nId = m_nNextId;
        if (nCount == 0) {
            Advance();
            return nId;  // allowed no call at all: nothing to schedule
        }
        _stTimer timer;
        timer.pOwner = pOwner;
        // A zero interval would spin the thread.
        timer.interval = std::chrono::milliseconds(nIntervalMs == 0 ? 1 : nIntervalMs);
        timer.due = Clock::now() + timer.interval;
        timer.nCount = nCount;
        const bool bStarted = hostagent::CatchAtEdge("timer start", "", [&] {
            m_mapTimers[nId] = timer;
            if (!m_bStarted) {
                std::thread worker(&CTimerThread::Run, this);
                m_threadId = worker.get_id();
                worker.detach();
                m_bStarted = true;
            }
        });
        if (!bStarted) {
            m_mapTimers.erase(nId);  // nothing would ever run it
            return 0;
        }
        Advance();
        m_cvWork.notify_one();
        return nId;
    }

    void Kill(CTimerEvent* pOwner, unsigned long nId)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_mapTimers.find(nId);
        if (it != m_mapTimers.end() && it->second.pOwner == pOwner) {
            m_mapTimers.erase(it);
        }
        if (std::this_thread::get_id() != m_threadId) {
            m_cvIdle.wait(lock, [&] { return !(m_nRunningId == nId && m_pRunningOwner == pOwner); });
        }
    }

    void KillAll(CTimerEvent* pOwner)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto it = m_mapTimers.begin(); it != m_mapTimers.end();) {
            it = it->second.pOwner == pOwner ? m_mapTimers.erase(it) : std::next(it);
        }
        if (std::this_thread::get_id() != m_threadId) {
            m_cvIdle.wait(lock, [&] { return m_pRunningOwner != pOwner; });
        }
    }

private:
    // Ids are never 0, and never given twice until they wrap.
    void Advance()
    {
        if (++m_nNextId == 0) {
            m_nNextId = 1;
        }
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            if (m_mapTimers.empty()) {
                m_cvWork.wait(lock);
                continue;
            }
            auto itNext = m_mapTimers.begin();
            for (auto it = m_mapTimers.begin(); it != m_mapTimers.end(); ++it) {
                if (it->second.due < itNext->second.due) {
                    itNext = it;
                }
            }
            // A copy: the entry may be erased while the wait has the lock released.
            const Clock::time_point due = itNext->second.due;
            if (due > Clock::now()) {
                m_cvWork.wait_until(lock, due);
                continue;  // a timer may have been added or killed meanwhile
            }
            const unsigned long nId = itNext->first;
            CTimerEvent* pOwner = itNext->second.pOwner;
            m_nRunningId = nId;
            m_pRunningOwner = pOwner;
            lock.unlock();
            // What the event lets out is logged; the timer keeps its beat.
            hostagent::CatchAtEdge("timer event", "", [&] { pOwner->timeEvent(nId); });
            lock.lock();
            m_nRunningId = 0;
            m_pRunningOwner = nullptr;
            m_cvIdle.notify_all();

            // The owner may have killed the timer, or be gone, by now: look it up afresh.
            auto it = m_mapTimers.find(nId);
            if (it == m_mapTimers.end()) {
                continue;
            }
            _stTimer& timer = it->second;
            ++timer.nFired;
            if (timer.nCount != kWithoutEnd && timer.nFired >= timer.nCount) {
                m_mapTimers.erase(it);
                continue;
            }
            // Keep the beat; after a call that overran it, start a fresh interval rather
            // than firing the missed ones back to back.
            timer.due += timer.interval;
            const Clock::time_point now = Clock::now();
            if (timer.due <= now) {
                timer.due = now + timer.interval;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cvWork;  // a timer was added
    std::condition_variable m_cvIdle;  // a timeEvent returned
    std::map<unsigned long, _stTimer> m_mapTimers;
    unsigned long m_nNextId = 1;
    unsigned long m_nRunningId = 0;
    CTimerEvent* m_pRunningOwner = nullptr;
    std::thread::id m_threadId;
    bool m_bStarted = false;
};

}  // namespace

CTimerEvent::CTimerEvent() = default;

CTimerEvent::~CTimerEvent()
{
    CTimerThread::Instance().KillAll(this);
}

unsigned long CTimerEvent::startTimer(unsigned int nIntervalMs, unsigned long nCount)
{
    return CTimerThread::Instance().Start(this, nIntervalMs, nCount);
}

void CTimerEvent::killTimer(unsigned long nId)
{
    CTimerThread::Instance().Kill(this, nId);
}

}  // namespace orv
