// The host's log: one line per call, written with a single write() so that lines from
// several threads (or processes sharing the file) never interleave.
//
// Line format: "2024-05-01 12:00:00.123 [4] CheckMsgDeal:57 text" (the source part only for
// the formatted form). Line breaks inside the text are written as "\n" and "\r" so that
// one call stays one line; the log observer gets the text unchanged.
#include "host/orv/Log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hostagent/HostAgent.h"
#include "hostagent/internal/Hooks.h"

namespace {

struct _stLogState {
    std::mutex mutex;
    int nFd = STDERR_FILENO;
    bool bOpened = false;  // false until the destination of the settings has been opened
};

// Never destroyed: the module may log while the process runs its static destructors.
_stLogState& LogState()
{
    static auto* pState = new _stLogState();
    return *pState;
}

// Opens the destination named in the settings; the caller holds the state's mutex.
bool OpenLocked(_stLogState& state)
{
    const std::string strFile = hostagent::Settings().strLogFile;
    int nNewFd = STDERR_FILENO;
    bool bOk = true;
    if (!strFile.empty()) {
        nNewFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (nNewFd < 0) {
            const int nErr = errno;
            nNewFd = STDERR_FILENO;
            bOk = false;
            dprintf(STDERR_FILENO, "log: cannot open %s: %s; logging to standard error\n", strFile.c_str(),
                    strerror(nErr));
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

void WriteLine(int nLevel, const char* pszFile, int nLine, const std::string& strText)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmLocal;
    localtime_r(&ts.tv_sec, &tmLocal);
    char szHead[96];
    int nHead = snprintf(szHead, sizeof(szHead), "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%d] ", tmLocal.tm_year + 1900,
                         tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                         ts.tv_nsec / 1000000, nLevel);
    std::string line;
    line.reserve(static_cast<size_t>(nHead) + strText.size() + 64);
    line.append(szHead, static_cast<size_t>(nHead));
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
        size_t nDone = 0;
        while (nDone < line.size()) {
            ssize_t n = write(state.nFd, line.data() + nDone, line.size() - nDone);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // nowhere left to report a failing log
            }
            nDone += static_cast<size_t>(n);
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
    return OpenLocked(state);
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
    char szBuf[1024];
    va_list args;
    va_start(args, pszFormat);
    va_list argsCopy;
    va_copy(argsCopy, args);
    const int nLen = vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
    va_end(args);
    std::string strText;
    if (nLen < 0) {
        strText = pszFormat;  // a broken format still leaves a trace of what was meant
    } else if (static_cast<size_t>(nLen) < sizeof(szBuf)) {
        strText.assign(szBuf, static_cast<size_t>(nLen));
    } else {
        strText.resize(static_cast<size_t>(nLen) + 1);
        vsnprintf(&strText[0], strText.size(), pszFormat, argsCopy);
        strText.resize(static_cast<size_t>(nLen));
    }
    va_end(argsCopy);
    WriteLine(nLevel, pszFile != nullptr ? pszFile : "?", nLine, strText);
}

void CLogMessage::WriteLogMessage(const std::string& strText, int nLevel)
{
    WriteLine(nLevel, nullptr, 0, strText);
}

}  // namespace orv
