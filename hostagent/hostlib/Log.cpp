// The host's log: one line per call; whole lines are written with single write() calls so
// that lines from several threads (or processes sharing the file) never interleave.
//
// Failures (level 2 and below) are written at once. Other lines are gathered for at most
// kBatchMs and written together by a writer thread: a system call per line would cost more
// than the message handling that logs it. What is gathered is written before the process
// exits, and whenever the log is reopened.
//
// A child forked from the host gets the log's lock as another thread may have held it, and
// no writer thread, so fork() takes the lock first; the child writes every line at once,
// and leaves what the parent had gathered to the parent.
//
// Line format: "2024-05-01 12:00:00.123 [4] CheckMsgDeal:57 text" (the source part only for
// the formatted form). Line breaks inside the text are written as "\n" and "\r" so that
// one call stays one line; the log observer gets the text unchanged.
#include "host/orv/Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Edge.h"
#include "hostagent/hostlib/internal/Format.h"
#include "hostagent/hostlib/internal/Hooks.h"
#include "hostagent/hostlib/internal/Io.h"

namespace {

const int kBatchMs = 20;
// Past this much gathered text the caller writes it itself.
const size_t kBatchBytes = 64 * 1024;

struct _stLogState {
    std::mutex mutex;
    std::condition_variable cvPending;
    int nFd = STDERR_FILENO;
    bool bOpened = false;   // false until the destination of the settings has been opened
    std::string strPending;  // whole lines not yet written
    bool bWriter = false;    // the writer thread runs
    bool bBatching = false;  // the writer is gathering: no need to wake it
    bool bExiting = false;   // the process exits, or is a forked child: write every line at once
};

_stLogState& LogState();

void LockBeforeFork()
{
    LogState().mutex.lock();
}

void UnlockInParent()
{
    LogState().mutex.unlock();
}

void UnlockInChild()
{
    _stLogState& state = LogState();
    state.strPending.clear();
    state.bWriter = false;
    state.bBatching = false;
    state.bExiting = true;
    state.mutex.unlock();
}

// Never destroyed: the module may log while the process runs its static destructors.
_stLogState& LogState()
{
    static auto* pState = [] {
        auto* pNew = new _stLogState();
        if (pthread_atfork(LockBeforeFork, UnlockInParent, UnlockInChild) != 0) {
            // Without the handlers no writer thread may hold the lock across a fork.
            pNew->bExiting = true;
        }
        return pNew;
    }();
    return *pState;
}

const char* const kDiscard = "/dev/null";

// Opens the destination named in the settings; the caller holds the state's mutex.
bool OpenLocked(_stLogState& state)
{
    const std::string strFile = hostagent::Settings().strLogFile;
    int nNewFd = STDERR_FILENO;
    bool bOk = true;
    if (!strFile.empty()) {
        // Root appends here: neither a link nor a directory another user may write leads it
        // to a file of their choosing. /dev/null, the one device a log may be, discards it.
        orv::_stTrustedOpen how;
        how.nOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
        std::string strWhy;
        nNewFd = strFile == kDiscard ? open(kDiscard, O_WRONLY | O_CLOEXEC | O_NOCTTY)
                                     : orv::CTrustedPath::Open(strFile, how, strWhy);
        if (nNewFd < 0 && strWhy.empty()) {
            strWhy = std::string("cannot open ") + kDiscard + ": " + strerror(errno);
        }
        if (nNewFd < 0) {
            nNewFd = STDERR_FILENO;
            bOk = false;
            dprintf(STDERR_FILENO, "log: %s; logging to standard error\n", strWhy.c_str());
        }
    }
    if (state.nFd != STDERR_FILENO) {
        close(state.nFd);
    }
    state.nFd = nNewFd;
    state.bOpened = true;
    return bOk;
}

void AppendEscaped(std::string& line, const char* pszText, size_t nLen)
{
    for (size_t i = 0; i < nLen; ++i) {
        const char c = pszText[i];
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
    }
}

// Writes every gathered line; the caller holds the state's mutex.
void FlushLocked(_stLogState& state)
{
    // A failing log has nowhere left to report itself.
    hostagent::WriteAll(state.nFd, state.strPending.data(), state.strPending.size());
    state.strPending.clear();
}

void FlushAtExit()
{
    _stLogState& state = LogState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.bExiting = true;
    FlushLocked(state);
}

void WriterLoop()
{
    _stLogState& state = LogState();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        // No timed wake-ups while there is nothing to write: an idle agent uses no CPU.
        state.cvPending.wait(lock, [&] { return !state.strPending.empty(); });
        state.bBatching = true;
        state.cvPending.wait_for(lock, std::chrono::milliseconds(kBatchMs));
        state.bBatching = false;
        FlushLocked(state);
    }
}

// Starts the writer thread on first use; false when it cannot run (the caller then writes
// itself). The caller holds the state's mutex.
bool StartWriterLocked(_stLogState& state)
{
    if (state.bWriter) {
        return true;
    }
    if (std::atexit(FlushAtExit) != 0) {
        return false;
    }
    // The writer never touches anything a signal would need; keep signals for the host's threads.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread writer;
    bool bStarted = true;
    try {
        writer = std::thread(WriterLoop);
    } catch (const std::system_error&) {
        bStarted = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!bStarted) {
        state.bExiting = true;  // write every line directly from now on
        return false;
    }
    writer.detach();
    state.bWriter = true;
    return true;
}

// "YYYY-MM-DD HH:MM:SS" of local time. Formatting the date is most of a line's cost, so
// each thread keeps the text of the second it last formatted.
void AppendSecond(std::string& line, time_t nSec)
{
    thread_local time_t t_nCachedSec = -1;
    thread_local char t_szCached[32];
    thread_local size_t t_nCachedLen = 0;
    if (nSec != t_nCachedSec) {
        struct tm tmLocal;
        localtime_r(&nSec, &tmLocal);
        const int n = snprintf(t_szCached, sizeof(t_szCached), "%04d-%02d-%02d %02d:%02d:%02d",
                               tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour,
                               tmLocal.tm_min, tmLocal.tm_sec);
        t_nCachedLen = n > 0 ? static_cast<size_t>(n) : 0;
        t_nCachedSec = nSec;
    }
    line.append(t_szCached, t_nCachedLen);
}

void WriteLine(int nLevel, const char* pszFile, int nLine, const std::string& strText)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long nMs = ts.tv_nsec / 1000000;
    std::string line;
    line.reserve(strText.size() + 96);
    AppendSecond(line, ts.tv_sec);
    line += '.';
    line += static_cast<char>('0' + nMs / 100);
    line += static_cast<char>('0' + nMs / 10 % 10);
    line += static_cast<char>('0' + nMs % 10);
    line += " [";
    line += std::to_string(nLevel);
    line += "] ";
    if (pszFile != nullptr) {
        line += pszFile;
        line += ':';
        line += std::to_string(nLine);
        line += ' ';
    }
    AppendEscaped(line, strText.data(), strText.size());
    line += '\n';

    _stLogState& state = LogState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.bOpened) {
            OpenLocked(state);
        }
        state.strPending += line;
        if (nLevel <= orv::ORV_LOG_FAILURE || state.bExiting || state.strPending.size() >= kBatchBytes ||
            !StartWriterLocked(state)) {
            FlushLocked(state);
        } else if (!state.bBatching) {
            state.cvPending.notify_one();
        }
    }
    hostagent::hooks::NotifyLog(nLevel, strText);
}

}  // namespace

namespace hostagent {

bool ReopenLog()
{
    _stLogState& state = LogState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.bOpened) {
        FlushLocked(state);  // what was gathered belongs to the old destination
    }
    return OpenLocked(state);
}

void FlushLog()
{
    _stLogState& state = LogState();
    std::lock_guard<std::mutex> lock(state.mutex);
    FlushLocked(state);
}

void LogEdgeFailure(const char* pszWhat, const char* pszName, const char* pszWhy) noexcept
{
    const bool bNamed = pszName != nullptr && *pszName != '\0';
    char szLine[512];
    const int nLen = snprintf(szLine, sizeof(szLine), "%s%s%s failed: %s", pszWhat, bNamed ? " " : "",
                              bNamed ? pszName : "", pszWhy);
    if (nLen < 0) {
        return;
    }
    try {
        orv::CLogMessage::GetInstance()->WriteLogMessage(szLine, orv::ORV_LOG_FAILURE);
    } catch (...) {
        const size_t nText = std::min(static_cast<size_t>(nLen), sizeof(szLine) - 2);
        szLine[nText] = '\n';
        WriteAll(STDERR_FILENO, szLine, nText + 1);
    }
}

}  // namespace hostagent

namespace orv {

CLogMessage* CLogMessage::GetInstance()
{
    // The class holds no state of its own; one object serves every caller.
    static CLogMessage s_instance;
    return &s_instance;
}

void CLogMessage::log(int nLevel, const char* pszFile, int nLine, const char* pszFormat, ...)
{
    if (pszFormat == nullptr) {
        return;
    }
    va_list args;
    va_start(args, pszFormat);
    std::string strText;
    if (!hostagent::FormatInto(strText, pszFormat, args)) {
        strText = pszFormat;  // a broken format still leaves a trace of what was meant
    }
    va_end(args);
    WriteLine(nLevel, pszFile != nullptr ? pszFile : "?", nLine, strText);
}

void CLogMessage::WriteLogMessage(const std::string& strText, int nLevel)
{
    WriteLine(nLevel, nullptr, 0, strText);
}

}  // namespace orv
