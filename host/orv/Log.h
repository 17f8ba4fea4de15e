// The host agent's log.
#pragma once

#include <string>

namespace orv {

enum OrvLogLevel {
    ORV_LOG_FAILURE = 2,
    ORV_LOG_TRACE = 3,
    ORV_LOG_INFO = 4,
};

class CLogMessage {
public:
    static CLogMessage* GetInstance();

    // One line with time, level, source file and line, and the formatted text.
    void log(int nLevel, const char* pszFile, int nLine, const char* pszFormat, ...)
        __attribute__((format(printf, 5, 6)));
    // One line with time, level and the text as it is. (In both forms a line break inside the
    // text is written as "\n", so one call stays one line.)
    void WriteLogMessage(const std::string& strText, int nLevel);
};

}  // namespace orv
