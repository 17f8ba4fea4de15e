// The threads that share out a job.
#include "hostagent/talvex-ctl/Workers.h"

namespace talvexctl {

CWorkers::CWorkers(unsigned nThreads)
{
    for (unsigned i = 1; i < nThreads; ++i) {
        m_vecThreads.emplace_back([this] { Work(); });
    }
}

CWorkers::~CWorkers()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnd = true;
    }
    m_condJob.notify_all();
    for (std::thread& thread : m_vecThreads) {
        thread.join();
    }
}

void CWorkers::Drain(const std::function<void(size_t)>& fn, size_t nCount)
{
    for (size_t i = m_nNext.fetch_add(1); i < nCount; i = m_nNext.fetch_add(1)) {
        fn(i);
    }
}

void CWorkers::ForEach(size_t nCount, const std::function<void(size_t)>& fn)
{
    // Waking the others costs more than a few items take.
    if (m_vecThreads.empty() || nCount < 2 * (m_vecThreads.size() + 1)) {
        for (size_t i = 0; i < nCount; ++i) {
            fn(i);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nNext = 0;
        m_nCount = nCount;
        m_pFn = &fn;
        ++m_nJob;
    }
    m_condJob.notify_all();
    Drain(fn, nCount);
    // Closed before the wait: a worker that wakes only now finds nothing to join.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pFn = nullptr;
    m_condDone.wait(lock, [this] { return m_nBusy == 0; });
}

void CWorkers::Work()
{
    uint64_t nSeen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_condJob.wait(lock, [&] { return m_bEnd || (m_pFn != nullptr && m_nJob != nSeen); });
        if (m_bEnd) {
            return;
        }
        nSeen = m_nJob;
        const std::function<void(size_t)>& fn = *m_pFn;
        const size_t nCount = m_nCount;
        ++m_nBusy;
        lock.unlock();
        Drain(fn, nCount);
        lock.lock();
        --m_nBusy;
        m_condDone.notify_all();
    }
}

}  // namespace talvexctl
