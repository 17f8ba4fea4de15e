// The host's interval timers, on real time with short intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "host/orv/Timer.h"

namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds or a generous deadline passes (the timers here fire in ms).
bool WaitFor(const std::function<bool()>& pred)
{
    const auto tEnd = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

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

    ASSERT_TRUE(WaitFor([&] { return endless.m_nEvents >= 10; }));
    EXPECT_EQ(limited.m_nEvents, 3);
    EXPECT_EQ(limited.m_nLastId, nLimited);
    EXPECT_EQ(endless.m_nLastId, nEndless);

    // Another object's id is not ours to kill.
    limited.killTimer(nEndless);
    const int nSeen = endless.m_nEvents;
    ASSERT_TRUE(WaitFor([&] { return endless.m_nEvents > nSeen; }));

    endless.killTimer(nEndless);
    const int nAtKill = endless.m_nEvents;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(endless.m_nEvents, nAtKill);

    CTestTimer never;
    EXPECT_NE(never.startTimer(1, 0), 0u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(never.m_nEvents, 0);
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
    ASSERT_TRUE(WaitFor([&] { return bEntered.load(); }));
    timer.killTimer(nId);
    EXPECT_TRUE(bDone);
    const int nAtKill = timer.m_nEvents;
    EXPECT_EQ(nAtKill, 1);
    std::this_thread::sleep_for(30ms);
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
    ASSERT_TRUE(WaitFor([&] { return nKilled == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(nKilled, 1);

    // The timer thread is still alive for others.
    CTestTimer other;
    other.startTimer(2, 2);
    EXPECT_TRUE(WaitFor([&] { return other.m_nEvents == 2; }));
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
    ASSERT_TRUE(WaitFor([&] { return bEntered.load(); }));
    delete pSlow;
    EXPECT_TRUE(bDone);
}
