// The host's interval timers, on real time with short intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>

#include "host/orv/Timer.h"
#include "hostagent/testsupport/TestSupport.h"
#include "hostagent/testsupport/TestUtil.h"

namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;

// The timers here fire within milliseconds; the deadline only ends a test that hangs.
constexpr int kWaitMs = 10000;

// Runs `m_fnEvent` on each timeEvent and counts the calls.
class CTestTimer : public orv::CTimerEvent {
public:
    void timeEvent(unsigned long nId) override
    {
        m_nLastId = nId;
        if (m_fnEvent) {
            m_fnEvent(nId);
        }
        ++m_nEvents;
    }

    std::function<void(unsigned long)> m_fnEvent;
    std::atomic<int> m_nEvents{0};
    std::atomic<unsigned long> m_nLastId{0};
};

// Returns once the one timer thread has gone `nIntervalMs` past everything it had started,
// run or scheduled when called. It fires one timer that, from inside its event (so after any
// event running at the call has returned and been rescheduled), schedules a second one
// `nIntervalMs` later. The thread runs timers in the order they fall due, an older one first
// on a tie, so a timer of that interval or less that is wrongly still alive fires before the
// second one does, however slowly the machine runs.
void WaitOutInterval(unsigned int nIntervalMs)
{
    CTestTimer probe;
    std::atomic<bool> bFirst{true};
    probe.m_fnEvent = [&](unsigned long) {
        if (bFirst.exchange(false)) {
            probe.startTimer(nIntervalMs, 1);
        }
    };
    probe.startTimer(nIntervalMs, 1);
    ASSERT_TRUE(WaitUntil([&] { return probe.m_nEvents == 2; }, kWaitMs));
}

}  // namespace

TEST(Timer, FiresEachIntervalAtMostCountTimesWithUniqueIds)
{
    CTestTimer limited;
    CTestTimer endless;
    const unsigned long nLimited = limited.startTimer(5, 3);
    const unsigned long nEndless = endless.startTimer(5, 4294967295UL);
    EXPECT_NE(nLimited, 0u);
    EXPECT_NE(nEndless, 0u);
    EXPECT_NE(nLimited, nEndless);

    ASSERT_TRUE(WaitUntil([&] { return endless.m_nEvents >= 10; }, kWaitMs));
    EXPECT_EQ(limited.m_nEvents, 3);
    EXPECT_EQ(limited.m_nLastId, nLimited);
    EXPECT_EQ(endless.m_nLastId, nEndless);

    // Another object's id is not ours to kill.
    limited.killTimer(nEndless);
    const int nSeen = endless.m_nEvents;
    ASSERT_TRUE(WaitUntil([&] { return endless.m_nEvents > nSeen; }, kWaitMs));

    endless.killTimer(nEndless);
    const int nAtKill = endless.m_nEvents;
    WaitOutInterval(5);
    EXPECT_EQ(endless.m_nEvents, nAtKill);

    CTestTimer never;
    EXPECT_NE(never.startTimer(1, 0), 0u);
    WaitOutInterval(1);
    EXPECT_EQ(never.m_nEvents, 0);
}

// An event comes into the module, which is built without exceptions: what it lets out is
// logged at the host's edge, and neither that timer nor the thread that runs it stops.
TEST(Timer, WhatAnEventLetsOutIsLoggedAndTheTimerKeepsItsBeat)
{
    hostagent::test::CLogCapture log;
    CTestTimer timer;
    std::atomic<int> nCalls{0};
    timer.m_fnEvent = [&](unsigned long) {
        if (++nCalls == 1) {
            throw std::bad_alloc();
        }
    };
    const unsigned long nId = timer.startTimer(2, 4294967295UL);
    ASSERT_TRUE(WaitUntil([&] { return timer.m_nEvents >= 2; }, kWaitMs));
    timer.killTimer(nId);
    EXPECT_TRUE(log.Contains(2, "timer event failed: out of memory"));
}

TEST(Timer, KillTimerWaitsForARunningTimeEvent)
{
    CTestTimer timer;
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bDone{false};
    timer.m_fnEvent = [&](unsigned long) {
        bEntered = true;
        std::this_thread::sleep_for(200ms);
        bDone = true;
    };
    const unsigned long nId = timer.startTimer(5, 4294967295UL);
    ASSERT_TRUE(WaitUntil([&] { return bEntered.load(); }, kWaitMs));
    timer.killTimer(nId);
    EXPECT_TRUE(bDone);
    const int nAtKill = timer.m_nEvents;
    EXPECT_EQ(nAtKill, 1);
    WaitOutInterval(5);
    EXPECT_EQ(timer.m_nEvents, nAtKill);
}

TEST(Timer, KillTimerFromInsideTimeEventReturnsAndStopsIt)
{
    CTestTimer timer;
    std::atomic<int> nKilled{0};
    timer.m_fnEvent = [&](unsigned long nId) {
        timer.killTimer(nId);  // on the timer thread: must not wait for itself
        ++nKilled;
    };
    timer.startTimer(2, 4294967295UL);
    ASSERT_TRUE(WaitUntil([&] { return nKilled == 1; }, kWaitMs));
    // Also shows that the timer thread is still alive for others.
    WaitOutInterval(2);
    EXPECT_EQ(nKilled, 1);
}

TEST(Timer, DestructorWaitsForARunningTimeEvent)
{
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bDone{false};
    // The state lives outside the object: the event finishes while the object is being destroyed.
    struct CSlow final : orv::CTimerEvent {
        std::atomic<bool>* pEntered;
        std::atomic<bool>* pDone;
        void timeEvent(unsigned long) override
        {
            std::atomic<bool>* pDoneFlag = pDone;
            pEntered->store(true);
            std::this_thread::sleep_for(200ms);
            pDoneFlag->store(true);
        }
    };
    auto* pSlow = new CSlow();
    pSlow->pEntered = &bEntered;
    pSlow->pDone = &bDone;
    pSlow->startTimer(5, 1);  // one call: nothing is due once it has begun
    ASSERT_TRUE(WaitUntil([&] { return bEntered.load(); }, kWaitMs));
    delete pSlow;
    EXPECT_TRUE(bDone);
}
