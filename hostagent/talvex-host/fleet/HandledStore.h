// The fleet commands this machine has handled within the replay window, by operator and nonce,
// with what it published in answer, so that a command sent again is never run again and is
// answered as the first time. Kept in one append-only file in the state directory, so that
// this holds across a restart.
//
// Nothing wears it down: each nonce is kept with its command's ts and judged by the window in
// force, not by an expiry fixed when it was taken (but a command that carries its own expiry,
// a version 2 envelope's exp, is kept until then by the high-water clock, whatever the window); the latest time this machine's clock showed
// is kept too (the high-water clock), so that a clock stepped back forgets nothing; and each
// operator has a quota of live commands of its own, so that one operator's flood refuses only
// that operator's commands. Answers are kept within a bound in bytes, the oldest let go first.
//
// File: one JSON line per event,
//   {"take": NONCE, "op": NAME, "ts": MS, "at": MS, "cmd": HASH[, "until": MS]}  before a
//        command runs ("at" is this machine's clock then, "until" the command's own expiry),
//   {"answer": HASH, "msgs": [{"type": T, "payload": P}, ...]}      after it ran,
//   {"done": HASH}                                                  after it ran, when its
//        answer is not kept (past the bound),
//   {"clock": MS, "floor": MS}                                      at each start and first
//        after a rewrite: the high-water clock, and the oldest ts still remembered (so that a
//        window made longer later does not let in what was dropped under the shorter one).
// A "take" that neither an "answer" nor a "done" follows is a command the program ended in the
// middle of (killed, or abandoned past its stop grace): the next start tells it apart from
// one whose answer was let go. A later "take" of a nonce stands over an earlier one. The file is rewritten without the dead
// lines once they outweigh the live ones, so on disk it stays within a small multiple of what
// is kept in memory.
//
// Threads: none of it locks. One thread at a time may call it; in the host that is the
// delivery context, the thread that runs CMqttTransport::Run() and hands commands to the
// module (CHostTrust calls it from Handle(), and from FinishBeforeExit() when a command it
// runs ends the process). The module's threads and the network thread never reach it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvexhost {

class CHandledStore {
public:
    // A message as it was published: its type (the topic's last level) and its signed payload.
    struct _stSent {
        std::string strType;
        std::string strPayload;
    };
    enum class _enSeen { kNew, kAnswered, kForgotten, kUnfinished, kOtherCommand };

    struct _stLimits {
        int64_t nWindowMs = 300000;           // command_max_age_s in force
        size_t nMaxLivePerOperator = 20000;   // max_live_commands_per_operator
        size_t nMaxAnswerBytes = 64u << 20;
    };

    CHandledStore() = default;
    ~CHandledStore();
    CHandledStore(const CHandledStore&) = delete;
    CHandledStore& operator=(const CHandledStore&) = delete;

    // Reads every line of the store file at `strPath` (created, mode 0600, when missing) and
    // keeps what is within the window of the later of `nNowMs` and the high-water clock, each
    // entry for at most two windows past that; false with the reason when the file cannot be
    // opened or written.
    bool Open(const std::string& strPath, const _stLimits& limits, int64_t nNowMs, std::string& strWhy);

    // The oldest ts a command may have at `nNowMs` and still be told apart from one handled
    // before: the high-water clock less the window, or what an earlier, shorter window dropped.
    int64_t OldestRemembered(int64_t nNowMs) const;
    // The high-water clock at `nNowMs`: the latest time this machine's clock has shown. A
    // command kept until its own expiry is let go once this passes it.
    int64_t LatestClock(int64_t nNowMs) const { return Clock(nNowMs); }

    // kAnswered with what was sent the first time; kForgotten when the command was handled
    // but its answer is no longer kept (past the bound); kUnfinished when it was taken and
    // never finished (the program ended while it ran); kOtherCommand when the operator's nonce
    // was taken by a command of other bytes.
    _enSeen Seen(const std::string& strOp, const std::string& strNonce, const std::string& strCmd,
                 std::vector<_stSent>& vecSent) const;
    // Records the command (`strCmd` its hash, `nTs` its ts) before it runs; false with the
    // reason when the operator's quota is used up or the file refuses the line: the command
    // must not run then. `nUntilMs`, when not 0, is the command's own expiry: its nonce is
    // kept until the high-water clock passes it instead of for the window from `nTs` (it
    // counts in the operator's quota as long: past the quota, refused, never forgotten early).
    bool Take(const std::string& strOp, const std::string& strNonce, const std::string& strCmd, int64_t nTs,
              int64_t nNowMs, std::string& strWhy, int64_t nUntilMs = 0);
    // Keeps what was sent in answer to a taken command, and marks it finished.
    void Answer(const std::string& strCmd, const std::vector<_stSent>& vecSent);

    size_t Entries() const { return m_mapEntries.size(); }
    size_t Entries(const std::string& strOp) const;
    size_t AnswerBytes() const { return m_nAnswerBytes; }

private:
    struct _stEntry {
        int64_t nTs = 0;
        int64_t nUntilMs = 0;  // the command's own expiry; 0: the window from nTs
        int64_t nExpiresMs = 0;
        std::string strCmd;
    };

    void Replay(const char* pLine, size_t nLen, int64_t& nClockMs);
    void ReplayJson(const std::string& strLine, int64_t& nClockMs);
    void Restore(std::string strKey, int64_t nTs, std::string strCmd, int64_t nUntilMs);
    bool NeedsCompaction() const;
    void Insert(const std::string& strKey, int64_t nTs, const std::string& strCmd, int64_t nUntilMs);
    void Keep(std::string strCmd, std::vector<_stSent> vecSent);
    void Expire(int64_t nNowMs);
    int64_t Clock(int64_t nNowMs) const { return nNowMs > m_nClockMs ? nNowMs : m_nClockMs; }
    bool AppendLine(const std::string& strLine, std::string& strWhy);
    bool Compact(int64_t nNowMs, std::string& strWhy);

    std::string m_strPath;
    int m_nFd = -1;
    _stLimits m_limits;
    int64_t m_nClockMs = 0;  // the high-water clock
    int64_t m_nFloorMs = 0;  // no ts below this is remembered
    std::unordered_map<std::string, _stEntry> m_mapEntries;  // operator LF nonce
    std::unordered_map<std::string, size_t> m_mapPerOperator;
    std::multimap<int64_t, const std::string*> m_mapExpiry;     // expiry time, entry's key
    std::unordered_map<std::string, std::vector<_stSent>> m_mapAnswers;  // by command hash
    std::deque<std::string> m_queAnswered;                      // command hashes, oldest first
    std::unordered_set<std::string> m_setUnfinished;            // hashes taken and not finished
    size_t m_nAnswerBytes = 0;
    size_t m_nFileLines = 0;
    size_t m_nFileBytes = 0;
};

}  // namespace talvexhost
