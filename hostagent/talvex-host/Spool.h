// The fleet messages a host must not lose when it stops or is killed: each message received
// from the broker is kept until it has been handled, and each message to publish until the
// broker has acknowledged it, so that the next start handles and sends what is left.
//
// One file per message, in <dir>/in/ and <dir>/out/, named by a 20-digit sequence so that
// names sort in arrival order; each holds the topic, LF, and the payload. A file is written
// under a temporary name and renamed, so it is there whole or not at all. An incoming message
// is renamed to NAME.run just before it is handed on: one found at start was being handled
// when the host ended, and is never handed on again, so nothing runs twice.
//
// Nothing is synced to the disk: the spool outlives the process, not a power cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace talvexhost {

class CSpool {
public:
    enum class _enBox { kIn, kOut };
    struct _stEntry {
        uint64_t nSeq = 0;
        std::string strTopic;
        std::string strPayload;
    };

    // Creates `strDir` and its boxes (mode 0700) when missing and reads what they hold;
    // false with the reason when they cannot be made or read.
    bool Open(const std::string& strDir, std::string& strWhy);

    // What Open found, oldest first: messages not yet handed on, messages that were being
    // handled (their files are removed), and messages not acknowledged by the broker.
    std::vector<_stEntry> TakeWaiting() { return std::move(m_vecWaiting); }
    std::vector<_stEntry> TakeInterrupted() { return std::move(m_vecInterrupted); }
    std::vector<_stEntry> TakeUnsent() { return std::move(m_vecUnsent); }

    // Keeps a message; its sequence number in `nSeq`. Safe from any thread.
    bool Add(_enBox enBox, const std::string& strTopic, const std::string& strPayload, uint64_t& nSeq,
             std::string& strWhy);
    // Marks an incoming message as being handled.
    bool MarkStarted(uint64_t nSeq);
    // Forgets a message: handled (`bStarted`: after MarkStarted) or acknowledged.
    void Remove(_enBox enBox, uint64_t nSeq, bool bStarted = false);

private:
    std::string PathOf(_enBox enBox, uint64_t nSeq, bool bStarted = false) const;
    bool ReadBox(_enBox enBox, std::string& strWhy);

    std::string m_strDir;
    std::atomic<uint64_t> m_nNextSeq{1};
    std::vector<_stEntry> m_vecWaiting;
    std::vector<_stEntry> m_vecInterrupted;
    std::vector<_stEntry> m_vecUnsent;
};

}  // namespace talvexhost
