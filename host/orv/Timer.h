// Interval timers run by the host's timer thread.
#pragma once

namespace orv {

class CTimerEvent {
public:
    CTimerEvent();
    // Kills this object's timers, waiting for a timeEvent that is running.
    ~CTimerEvent();

    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;

    // Calls timeEvent(id) every `nIntervalMs` until killTimer(id), at most `nCount` times
    // (4294967295: without end). Returns the timer id, never 0.
    unsigned long startTimer(unsigned int nIntervalMs, unsigned long nCount);
    // Stops the timer; when its timeEvent is running on the timer thread, waits for it to return.
    void killTimer(unsigned long nId);

    virtual void timeEvent(unsigned long nId) = 0;
};

}  // namespace orv
