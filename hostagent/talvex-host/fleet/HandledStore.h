// The fleet commands this machine has handled within the replay window, by operator and nonce,
// with what it published in answer, so that a command sent again is never run again and is
// answered as the first time. Kept in one append-only file in the state directory, so that
// this holds across a restart; bounded in entries and in answer bytes, in memory and on disk.
//
// File: one JSON line per event, {"take": NONCE, "op": NAME, "exp": MS} before a command
// runs and {"answer": NONCE, "op": NAME, "msgs": [{"type": T, "payload": P}, ...]} after.
// The file is rewritten without the expired entries once it holds more dead lines than live,
// so on disk it stays within a small multiple of what is kept in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace talvexhost {

class CHandledStore {
public:
    // A message as it was published: its type (the topic's last level) and its signed payload.
    struct _stSent {
        std::string strType;
        std::string strPayload;
    };
    enum class _enSeen { kNew, kAnswered, kForgotten };

    CHandledStore() = default;
    ~CHandledStore();
    CHandledStore(const CHandledStore&) = delete;
    CHandledStore& operator=(const CHandledStore&) = delete;

    // Reads the store file at `strPath` (created, mode 0600, when missing), dropping what
    // expired before `nNowMs`; false with the reason when it cannot be opened or written.
    bool Open(const std::string& strPath, size_t nMaxEntries, size_t nMaxAnswerBytes, int64_t nNowMs,
              std::string& strWhy);

    // kAnswered with what was sent the first time; kForgotten when the command was handled
    // but its answer is no longer kept (past the bound, or the program ended while it ran).
    _enSeen Seen(const std::string& strOp, const std::string& strNonce, std::vector<_stSent>& vecSent) const;
    // Records the command before it runs, until `nExpiresMs`; false with the reason when the
    // store is full of live entries or the file refuses the line: the command must not run then.
    bool Take(const std::string& strOp, const std::string& strNonce, int64_t nExpiresMs, int64_t nNowMs,
              std::string& strWhy);
    // Keeps what was sent in answer to a taken command (the oldest answers are let go past the
    // bound in bytes).
    void Answer(const std::string& strOp, const std::string& strNonce, const std::vector<_stSent>& vecSent);

    size_t Entries() const { return m_mapEntries.size(); }
    size_t AnswerBytes() const { return m_nAnswerBytes; }

private:
    struct _stEntry {
        int64_t nExpiresMs = 0;
        bool bAnswered = false;
        std::vector<_stSent> vecSent;
    };

    void Replay(const std::string& strLine);
    void Keep(const std::string& strKey, std::vector<_stSent> vecSent);
    void Expire(int64_t nNowMs);
    bool AppendLine(const std::string& strLine, std::string& strWhy);
    bool Compact(std::string& strWhy);

    std::string m_strPath;
    int m_nFd = -1;
    size_t m_nMaxEntries = 0;
    size_t m_nMaxAnswerBytes = 0;
    std::map<std::string, _stEntry> m_mapEntries;      // operator LF nonce
    std::multimap<int64_t, std::string> m_mapExpiry;   // expiry time, entry
    std::deque<std::string> m_queAnswered;             // answered entries, oldest first
    size_t m_nAnswerBytes = 0;
    size_t m_nFileLines = 0;
    size_t m_nFileBytes = 0;
};

}  // namespace talvexhost
