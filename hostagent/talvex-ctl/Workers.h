// A few threads that share out the items of one job with the thread that gives it: the
// checking of a burst of answers, each on its own, before they are looked at in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvexctl {

class CWorkers {
public:
    // `nThreads` threads in all, the caller of ForEach() among them; 1 or 0: the caller alone.
    explicit CWorkers(unsigned nThreads);
    ~CWorkers();
    CWorkers(const CWorkers&) = delete;
    CWorkers& operator=(const CWorkers&) = delete;

    // Calls fn(i) once for each i below `nCount`, on any of the threads, and returns when all
    // are done. One job at a time, from one thread.
    void ForEach(size_t nCount, const std::function<void(size_t)>& fn);

private:
    void Work();
    // Takes items of the job until none is left.
    void Drain(const std::function<void(size_t)>& fn, size_t nCount);

    std::vector<std::thread> m_vecThreads;
    std::mutex m_mutex;
    std::condition_variable m_condJob;   // a job was given, or the end
    std::condition_variable m_condDone;  // a worker left the job
    const std::function<void(size_t)>* m_pFn = nullptr;  // the job while it is open; under m_mutex
    size_t m_nCount = 0;
    uint64_t m_nJob = 0;   // counts the jobs given, so a worker takes each at most once
    size_t m_nBusy = 0;    // workers inside the job
    bool m_bEnd = false;
    std::atomic<size_t> m_nNext{0};
};

}  // namespace talvexctl
