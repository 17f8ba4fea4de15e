// The fleet messages a host must not lose when it stops or is killed: each message received
// from the broker is kept until it has been handled, and each message to publish until the
// broker has acknowledged it, so that the next start handles and sends what is left.
//
// Each box is one append-only file in the spool directory, in.log and out.log, so that keeping
// a message costs one write and no change to a directory. Records, each one write:
//   "A SEQ TOPIC-BYTES PAYLOAD-BYTES" LF TOPIC PAYLOAD LF   a message kept
//   "S SEQ" LF                                              an incoming message handed to the module
//   "D SEQ" LF                                              handled, or acknowledged
// A record cut short by the end of the process is ignored. An incoming message marked "S" and
// not "D" was being handled when the host ended, and is never handed on again, so nothing
// runs twice. A box is emptied when it holds nothing live and is past 64 KiB, rewritten with only what is
// live when it has grown past a bound and to more than twice that, and at every start.
//
// Nothing is synced to the disk: the spool outlives the process, not a power cut.
//
// Threads: Open() and the Take...() calls come first, on one thread, before any other thread
// can reach the spool (in the host, before the broker connection starts). From then on Add(),
// MarkStarted() and Remove() are safe from any thread at once: the network thread keeps what
// arrives and forgets what the broker acknowledged, the module's threads keep what they
// publish, the delivery context marks and forgets what it handled. It is destroyed after all
// of them stopped (the transport stops the connection first).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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
        bool bStarted = false;
    };

    CSpool() = default;
    ~CSpool();
    CSpool(const CSpool&) = delete;
    CSpool& operator=(const CSpool&) = delete;

    // Creates `strDir` (mode 0700) when missing and reads what its boxes hold; false with the
    // reason when they cannot be made, read or written.
    bool Open(const std::string& strDir, std::string& strWhy);

    // What Open found, oldest first: messages not yet handed on, messages that were being
    // handled (no longer kept), and messages not acknowledged by the broker.
    std::vector<_stEntry> TakeWaiting() { return std::move(m_vecWaiting); }
    std::vector<_stEntry> TakeInterrupted() { return std::move(m_vecInterrupted); }
    std::vector<_stEntry> TakeUnsent() { return std::move(m_vecUnsent); }

    // Keeps a message; its sequence number in `nSeq`.
    bool Add(_enBox enBox, const std::string& strTopic, const std::string& strPayload, uint64_t& nSeq,
             std::string& strWhy);
    // Marks an incoming message as handed to the module.
    bool MarkStarted(uint64_t nSeq);
    // Forgets a message: handled or acknowledged.
    void Remove(_enBox enBox, uint64_t nSeq);

private:
    struct _stBox {
        std::mutex mutex;
        std::string strPath;
        int nFd = -1;
        std::map<uint64_t, size_t> mapLive;  // sequence number, bytes of its records
        uint64_t nLiveBytes = 0;
        uint64_t nBytes = 0;
    };

    _stBox& BoxOf(_enBox enBox) { return enBox == _enBox::kIn ? m_in : m_out; }
    // Appends one record; under the box's mutex.
    bool Append(_stBox& box, const std::string& strRecord);
    // Reads the live entries of a box's file and writes them alone to a fresh one; under the
    // box's mutex (or before any other use).
    bool Rewrite(_stBox& box, std::vector<_stEntry>& vecLive, std::string& strWhy);

    uint64_t m_nNextSeq = 1;  // under m_seqMutex
    std::mutex m_seqMutex;
    _stBox m_in;
    _stBox m_out;
    std::vector<_stEntry> m_vecWaiting;
    std::vector<_stEntry> m_vecInterrupted;
    std::vector<_stEntry> m_vecUnsent;
};

}  // namespace talvexhost
