// The stand-in host's test support. Each object installs its
// hook in the constructor and clears it in the destructor; clearing waits for calls in
// progress (see Hooks.cpp), so nothing calls into an object that is gone.
#include "hostagent/testsupport/TestSupport.h"

#include <utility>

#include "hostagent/hostlib/internal/Hooks.h"

namespace hostagent {
namespace test {

// Lets a test replace or observe parts of the host for as long as an object lives. Most
// constructors install a function that captures the object, and the destructor clears the hook
// instead of restoring an earlier one, so keep one object of a kind alive at a time. Recorded data
// is guarded by a mutex of the object's own, since the host may call from other threads, and
// readers get copies.
CSleepRecorder::CSleepRecorder() : CSleepRecorder(nullptr) {}

CSleepRecorder::CSleepRecorder(std::function<void(unsigned int nMs)> fnEach) : m_fnEach(std::move(fnEach))
{
    hooks::SetSleepHook([this](unsigned int nMs) {
        {
            // The lock ends before `fnEach` runs, so that function may call Pauses() or Clear()
            // and finds this pause already recorded.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecPauses.push_back(nMs);
        }
        if (m_fnEach) {
            m_fnEach(nMs);
        }
    });
}

CSleepRecorder::~CSleepRecorder()
{
    hooks::SetSleepHook(nullptr);
}

std::vector<unsigned int> CSleepRecorder::Pauses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecPauses;
}

void CSleepRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecPauses.clear();
}

CClockOverride::CClockOverride(std::function<int64_t()> fnClock) : m_fnClock(std::move(fnClock))
{
    hooks::SetClockHook([this]() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted before the test's function runs, so on the first reading Reads() already
            // gives 1 there. An empty function makes the clock read 0.
            ++m_nReads;
        }
        // Called outside the count's lock: the test's function may read Reads() itself.
        return m_fnClock ? m_fnClock() : int64_t(0);
    });
}

CClockOverride::~CClockOverride()
{
    hooks::SetClockHook(nullptr);
}

int CClockOverride::Reads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nReads;
}

CLogCapture::CLogCapture()
{
    hooks::SetLogObserver([this](int nLevel, const std::string& strText) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecLines.push_back(_stLine{nLevel, strText});
    });
}

CLogCapture::~CLogCapture()
{
    hooks::SetLogObserver(nullptr);
}

std::vector<CLogCapture::_stLine> CLogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecLines;
}

bool CLogCapture::Contains(int nLevel, const std::string& strText) const
{
    // Held for the whole search, so a line logged meanwhile waits until it ends.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const _stLine& line : m_vecLines) {
        if (line.nLevel == nLevel && line.strText == strText) {
            return true;
        }
    }
    return false;
}

namespace {

const std::string kKernelTracingRoot = "/sys/kernel/debug/tracing";

}  // namespace

CTracingRootOverride::CTracingRootOverride(const std::string& dir) : m_strDir(dir)
{
    hooks::SetPathMapHook([this](const std::string& strPath) {
        // The prefix must end at a slash or at the end of the path. With `dir` "/tmp/t",
        // "/sys/kernel/debug/tracing/events" becomes "/tmp/t/events", while
        // "/sys/kernel/debug/tracing2" is left as it is.
        if (strPath.compare(0, kKernelTracingRoot.size(), kKernelTracingRoot) == 0 &&
            (strPath.size() == kKernelTracingRoot.size() || strPath[kKernelTracingRoot.size()] == '/')) {
            return m_strDir + strPath.substr(kKernelTracingRoot.size());
        }
        return strPath;
    });
}

CTracingRootOverride::~CTracingRootOverride()
{
    hooks::SetPathMapHook(nullptr);
}

CWriteFailure::CWriteFailure(const std::string& path) : m_strPath(path)
{
    hooks::SetWriteFailHook([this](const std::string& strPath) {
        // Compared as plain text: another spelling of the same path, such as one with a doubled
        // slash, is not refused. The path never changes after construction, so it is read without
        // the lock.
        if (strPath != m_strPath) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nRefused;
        return true;
    });
}

CWriteFailure::~CWriteFailure()
{
    hooks::SetWriteFailHook(nullptr);
}

int CWriteFailure::Refused() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRefused;
}

CMessageCapture::CMessageCapture()
{
    // This is the host's ordinary outgoing sink, not a test hook, so a sink set earlier has to be
    // set again after the capture ends.
    SetOutgoingSink([this](const _stOutMsg& msg) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecMsgs.push_back(msg);
    });
}

CMessageCapture::~CMessageCapture()
{
    SetOutgoingSink(nullptr);
}

std::vector<_stOutMsg> CMessageCapture::Messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecMsgs;
}

void CMessageCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecMsgs.clear();
}

CServiceSteps::CServiceSteps(std::function<void(const std::string& strStep, const std::string& strWhat)> fnEach)
{
    hooks::SetStepObserver(std::move(fnEach));
}

CServiceSteps::~CServiceSteps()
{
    hooks::SetStepObserver(nullptr);
}

CAddHandlerRefusal::CAddHandlerRefusal(const std::string& type) : m_strType(type)
{
    hooks::SetHandlerRefused(m_strType, true);
}

CAddHandlerRefusal::~CAddHandlerRefusal()
{
    // Uses the stored copy of the type, so exactly the refusal set by the constructor is lifted,
    // and objects for different types can be alive together.
    hooks::SetHandlerRefused(m_strType, false);
}

}  // namespace test
}  // namespace hostagent
