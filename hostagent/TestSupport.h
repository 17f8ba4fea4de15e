// Test support for the stand-in host: replaces the host's pauses and clock so that no test
// waits out a real pause, and records what was asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HostAgent.h"

namespace hostagent {
namespace test {

// Replaces orv::CToolUtil::sleep and msleep while alive; every pause is recorded in
// milliseconds (sleep(2) is recorded as 2000) and returns at once, or, with a divisor,
// after that fraction of it (to widen a race window without waiting the pause out).
class CSleepRecorder {
public:
    explicit CSleepRecorder(unsigned int nDivisor = 0);
    ~CSleepRecorder();
    std::vector<unsigned int> Pauses() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<unsigned int> m_vecPauses;
};

// Replaces the tick clock's reading while alive; each GetClock() returns the value the
// function gives, and is counted.
class CClockOverride {
public:
    explicit CClockOverride(std::function<int64_t()> fnClock);
    ~CClockOverride();
    int Reads() const;

private:
    std::function<int64_t()> m_fnClock;
    mutable std::mutex m_mutex;
    int m_nReads = 0;
};

// Captures every outgoing message while alive.
class CMessageCapture {
public:
    CMessageCapture();
    ~CMessageCapture();
    std::vector<_stOutMsg> Messages() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<_stOutMsg> m_vecMsgs;
};

// Captures every log line while alive (in addition to the normal log output).
class CLogCapture {
public:
    struct _stLine {
        int nLevel;
        std::string strText;  // the text or formatted message alone, without time or source
    };
    CLogCapture();
    ~CLogCapture();
    std::vector<_stLine> Lines() const;
    // Whether a line of this level with exactly this text was captured.
    bool Contains(int nLevel, const std::string& strText) const;

private:
    mutable std::mutex m_mutex;
    std::vector<_stLine> m_vecLines;
};

// While alive, the message transmit service refuses AddHandler for `type`.
class CAddHandlerRefusal {
public:
    explicit CAddHandlerRefusal(const std::string& type);
    ~CAddHandlerRefusal();

private:
    std::string m_strType;
};

}  // namespace test
}  // namespace hostagent
