// Test support for the stand-in host: replaces the host's pauses and clock so that no test
// waits out a real pause, and records what was asked for; captures messages and log lines;
// moves the kernel's tracing files, fails chosen writes and refuses chosen handlers. Only
// the tests, benchmarks and fuzz targets link it; the installed host library has the hooks
// these objects set, and nothing else of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"

namespace hostagent {
namespace test {

// Replaces orv::CToolUtil::sleep and msleep while alive; every pause is recorded in
// milliseconds (sleep(2) is recorded as 2000) and returns at once.
class CSleepRecorder {
public:
    CSleepRecorder();
    // Also calls `fnEach` with each pause once it is recorded (outside the recorder's lock),
    // for a test that has to let something happen in the time a pause stands for.
    explicit CSleepRecorder(std::function<void(unsigned int nMs)> fnEach);
    ~CSleepRecorder();
    std::vector<unsigned int> Pauses() const;
    void Clear();

private:
    std::function<void(unsigned int)> m_fnEach;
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

// While alive, CFileUtil::IsFile and LinuxFileOperator::WriteFile find every path below the
// kernel's tracing root "/sys/kernel/debug/tracing" below `dir` instead, so that a test lays
// out tracing control files of its own and the machine's tracing is never touched.
class CTracingRootOverride {
public:
    explicit CTracingRootOverride(const std::string& dir);
    ~CTracingRootOverride();

private:
    std::string m_strDir;
};

// While alive, LinuxFileOperator::WriteFile of exactly `path` (as the caller names it) fails
// without opening the file, as a write refused half-way through a list of files would.
class CWriteFailure {
public:
    explicit CWriteFailure(const std::string& path);
    ~CWriteFailure();
    // How many writes were refused.
    int Refused() const;

private:
    std::string m_strPath;
    mutable std::mutex m_mutex;
    int m_nRefused = 0;
};

// While alive, `fnEach` sees every step the host's download, signature check, unpack, swap
// and removal services do, with what each acted on (hooks::SetStepObserver lists them), as it
// is done: a test may change the files there, or, in a child process, end the process.
class CServiceSteps {
public:
    explicit CServiceSteps(std::function<void(const std::string& strStep, const std::string& strWhat)> fnEach);
    ~CServiceSteps();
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
