// The JSON-lines transport: messages read from a descriptor, one JSON object a line, and
// every message the module sends, and every upload, written as one line to another.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "hostagent/talvex-host/Signals.h"
#include "hostagent/talvex-host/Transport.h"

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

// When the module ends the process, `output` is closed first: no line stops half-way and
// none follows. Undone by hostagent::SetTerminateHandler(nullptr).
void FinishOutputOnTerminate(COutput& output);

// The stream form: messages read from `nInFd` and delivered one by one, each handled to the
// end on the running thread before the next line is looked at; every outgoing message and
// upload written to `output`, one line each. Run() ends at end of input, a stop signal or a
// closed output.
class CStreamTransport final : public ITransport {
public:
    CStreamTransport(int nInFd, COutput& output) : m_nInFd(nInFd), m_output(output) {}

    bool Start() override;
    void Run() override;
    void Stop() override {}
    int Finish() override { return 0; }

private:
    int m_nInFd;
    COutput& m_output;
};

}  // namespace talvexhost
