// The JSON-lines transport: messages read from a descriptor, one JSON object a line, and
// every message the module sends, and every upload, written as one line to another.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "hostagent/talvex-host/Signals.h"

namespace talvexhost {

// The output stream: each line written whole under one lock, straight to the descriptor.
class COutput {
public:
    explicit COutput(int nFd) : m_nFd(nFd) {}

    int Fd() const { return m_nFd; }

    // False once the reader has gone away; the line is then dropped.
    bool Write(const std::string& strLine)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) {
            return false;
        }
        size_t nDone = 0;
        while (nDone < strLine.size()) {
            const ssize_t n = write(m_nFd, strLine.data() + nDone, strLine.size() - nDone);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                MarkClosedLocked();
                return false;
            }
            nDone += static_cast<size_t>(n);
        }
        return true;
    }

    void MarkClosed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MarkClosedLocked();
    }

    bool IsClosed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bClosed;
    }

private:
    void MarkClosedLocked()
    {
        m_bClosed = true;
        WakeReader();
    }

    int m_nFd;
    std::mutex m_mutex;
    bool m_bClosed = false;
};

// Takes one input line apart into the message's type and body; false with the reason when
// it is not a message.
bool ParseInputLine(const std::string& strLine, std::string& strType, std::string& strBody, std::string& strWhy);

// Sends every outgoing message and upload to `output`, one line each.
void ConnectStreamSinks(COutput& output);

// When the module ends the process, `output` is closed first: no line stops half-way and
// none follows. Undone by hostagent::SetTerminateHandler(nullptr).
void FinishOutputOnTerminate(COutput& output);

// Reads and delivers messages until end of input, a stop signal or a closed output. Each
// message is handled to the end on this thread before the next line is looked at.
void RunStream(int nInFd, COutput& output);

}  // namespace talvexhost
