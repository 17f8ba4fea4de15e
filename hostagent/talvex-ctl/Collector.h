// The answers to one request, as the broker delivers them: each printed once
// as a JSON line on standard output, each machine counted once, and a summary at the end.
//
// Signed (with pinned keys), an answer is printed only when the machine's pinned key signed
// it, its "re" is a nonce this run sent to that machine or to all, and its "cmd" the hash of
// the command sent with that nonce (another operator may sign a command of its own under a
// nonce it saw, and the machine's answer to it names that other command). What a pinned machine
// signed for a request not this run's (another operator's check on the same topics, an earlier
// run's) is counted apart, as answers to other requests; everything else on the answer topics
// failed verification and is counted per machine and named in the summary. Neither is
// printed. Without pinned keys (lab mode) answers are matched by their cmd_idx alone, and
// upload announcements, which have none, by the machine they come from. Announcements are
// printed as answers are, yet only a check's answer counts as a machine's answer.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-ctl/CtlOutput.h"
#include "hostagent/talvex-ctl/Presence.h"
#include "hostagent/talvex-ctl/Workers.h"

namespace talvexctl {

using talvexhost::CKnownMachines;

// Not thread-safe: the network thread only queues (CInbox), and one thread hands each batch
// here, so that the broker is read at its pace whatever printing and verifying cost. The
// envelopes of a batch are read and their signatures checked on several threads of its own
// (the most costly part, and each answer's alone); what follows, in order, on the caller's.
class CCollector {
public:
    // `vecIds`: the machines asked (empty: all, or those of a label); `strCmdIdx`: the
    // request's id; `pKnown`: the pinned keys, null in lab mode; `printer` shows each answer.
    CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx, const CKnownMachines* pKnown,
               CAnswerPrinter& printer);

    // For all: the machines presence names online, each waited for and named when it does
    // not answer. Without any, a run to all waits out its time and any answer will do.
    void ExpectOnline(const std::set<std::string>& setOnline);
    // Before the command to `strTo` ("all" or a machine) goes out with `strNonce`, `strCmd`
    // its CommandHash.
    void Expect(const std::string& strNonce, const std::string& strCmd, const std::string& strTo);
    // When the command goes out: the summary's times count from here, not from the reading of
    // presence before it.
    void MarkSent() { m_start = std::chrono::steady_clock::now(); }
    // Messages on "talvex/ID/out/TYPE", in the order they came.
    void OnMessages(const std::vector<CInbox::_stMessage>& vecBatch);
    // The machines whose presence says they run signed commands only, for a run that sends
    // unsigned: their silence is explained in the summary.
    void SetSignedOnly(const std::set<std::string>& setSignedOnly) { m_setSignedOnly = setSignedOnly; }
    // Whether every expected machine answered, or standard output was closed.
    bool Done() const;
    size_t Answered() const { return m_setAnswered.size(); }
    size_t Expected() const { return m_setExpected.size(); }
    std::chrono::steady_clock::time_point Sent() const { return m_start; }
    // The expected machines that have not answered yet.
    std::vector<std::string> Missing() const;
    // Counts the `nCount` commands sent again, for the summary.
    void SentAgain(size_t nCount) { m_nSentAgain += nCount; }
    // Prints the summary; returns the exit status.
    int Finish();

private:
    // What can be read of one message without the collector's state: on the workers.
    struct _stRead {
        std::string strMachine;
        std::string strRest;      // what follows "talvex/ID/"; empty for any other topic
        bool bEnvelope = false;   // an answer envelope
        talvexhost::_stAnswerEnvelope env;
        bool bGenuine = false;    // its machine's pinned key signed it, for that machine and type
    };
    void Read(const CInbox::_stMessage& message, _stRead& read) const;
    void OnAnswer(const std::string& strType, const std::string& strPayload, const _stRead& read);
    // `strKey` names the answer for the one look each gets: machine, re, cmd and type.
    bool Accept(const std::string& strType, const std::string& strPayload, const _stRead& read, std::string& strBody,
                std::string& strKey);
    std::string Summary() const;
    long long ElapsedMs() const;

    bool m_bAll;
    std::set<std::string> m_setExpected;  // the machines asked, or for all those online
    std::string m_strCmdIdx;
    const CKnownMachines* m_pKnown;
    CAnswerPrinter& m_printer;
    bool m_bOutputFailed = false;
    std::set<std::string> m_setSignedOnly;
    std::chrono::steady_clock::time_point m_start;
    struct _stSentCommand {
        std::string strCmd;
        std::string strTo;  // "all" or the machine it went to
    };
    std::map<std::string, _stSentCommand> m_mapNonces;  // by nonce
    std::set<std::string> m_setSeen;  // answers printed, by machine, re, cmd and type
    std::set<std::string> m_setAnswered;
    std::set<std::string> m_setRefused;
    std::map<std::string, int> m_mapFailed;  // messages not printed, by the machine of their topic
    size_t m_nOtherRequests = 0;             // genuine answers to requests not this run's
    long long m_nLastAnswerMs = 0;
    size_t m_nSentAgain = 0;
    CWorkers m_workers;
    std::vector<_stRead> m_vecRead;
};

}  // namespace talvexctl
