// The answers to one request, gathered from the broker's network thread: each printed once
// as a JSON line on standard output, each machine counted once, and a summary at the end.
//
// Signed (with pinned keys), an answer is printed only when the machine's pinned key signed
// it and its "re" is a nonce this run sent to that machine or to all; everything else on the
// answer topics is counted per machine and named in the summary, never printed. Without pinned
// keys (lab mode) answers are matched by their cmd_idx alone, and upload announcements, which
// have none, by the machine they come from. Announcements are printed as answers are, yet
// only a check's answer counts as a machine's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostagent/talvex-ctl/KnownMachines.h"

namespace talvexctl {

class CCollector {
public:
    // `vecIds`: the machines asked (empty: all); `strCmdIdx`: the request's id; `pKnown`: the
    // pinned keys, null in lab mode.
    CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx, const CKnownMachines* pKnown);

    // Before the command to `strTo` ("all" or a machine) goes out with `strNonce`.
    void Expect(const std::string& strNonce, const std::string& strTo);
    // "talvex/ID/out/TYPE" or "talvex/ID/key".
    void OnMessage(const std::string& strTopic, const std::string& strPayload);
    // Waits until every expected machine answered, the wait ran out or a stop signal came.
    void Wait(double dSeconds);
    // Prints the summary; returns the exit status.
    int Finish();

private:
    void OnKey(const std::string& strMachine, const std::string& strPayload);
    void OnAnswer(const std::string& strMachine, const std::string& strType, const std::string& strPayload);
    bool Accept(const std::string& strMachine, const std::string& strType, const std::string& strPayload,
                std::string& strBody);
    long long ElapsedMs() const;

    std::set<std::string> m_setExpected;  // empty: all
    std::string m_strCmdIdx;
    const CKnownMachines* m_pKnown;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, std::string> m_mapNonces;  // nonce -> "all" or the machine it went to
    std::set<std::string> m_setSeen;
    std::set<std::string> m_setAnswered;
    std::set<std::string> m_setRefused;
    std::set<std::string> m_setChanged;      // machines whose announced key is not the pinned one
    std::map<std::string, int> m_mapFailed;  // messages not printed, by the machine of their topic
    long long m_nLastAnswerMs = 0;
};

}  // namespace talvexctl
