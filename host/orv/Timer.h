// Interval timers run by the host's timer thread.
#pragma once

namespace orv {

class CTimerEvent {
public:
    CTimerEvent();
    // Kills this object's timers, waiting for a timeEvent that is running. By then the derived
    // part is gone: a derived class whose timers may still fire kills them in its own destructor.
    ~CTimerEvent();

    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;

    // Calls timeEvent(id) every `nIntervalMs` until killTimer(id), at most `nCount` times
    // (4294967295: without end; 0: never). The interval runs in real time. Returns the timer
    // id, unique and never 0; 0 when the timer cannot run (the host's timer thread cannot
    // start), which the host logs as a failure.
    unsigned long startTimer(unsigned int nIntervalMs, unsigned long nCount);
    // Stops the timer; when its timeEvent is running on the timer thread, waits for it to return
    // (unless called from that timeEvent itself). Ids of other objects' timers are ignored.
    void killTimer(unsigned long nId);

    virtual void timeEvent(unsigned long nId) = 0;
};

}  // namespace orv
