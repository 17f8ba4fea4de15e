// The audit trail of the fleet channel: one JSON line per fleet command this machine received,
// appended and flushed per line, and reopened on request so that log rotation can move it.
// It holds what was asked and what was decided, never an answer's content or a secret:
//   {"time": "2026-12-22T10:15:22.123Z", "operator": NAME, "nonce": N, "to": ID, "type": T,
//    "check": C, "view_type": V, "view_object": V, "view_param": V, "decision": "ran",
//    "check_ret": 1, "took_ms": 12}
// ("expires" after "type", the same form as "time", for a command with an expiry;
// "decision": "started" with neither, written before the command runs, so that one cut short
// by a kill leaves a trace; "decision": "refused" with "reason" instead of check_ret and took_ms; "operator" and
// "nonce" empty for an unsigned command; text members as "NAME_b64" when not UTF-8), and one
// line per cause and minute for the messages dropped unanswered:
//   {"time": ..., "dropped": 1234, "cause": "bad signature"}
//
// Threads: CAuditLog and CCauseCounter lock nothing. One thread at a time may call them; in
// the host that is the delivery context, the thread that runs CMqttTransport::Run(), where
// CHostTrust writes every line: the decisions, the counts, the reopening after SIGHUP, the
// last lines before the process ends from a command's request, and those of Stop(). The end
// after a stop signal that a command outlived writes none of them: it happens on another
// thread while the delivery context is held inside that command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostagent/fleetlib/FleetPolicy.h"

namespace talvexhost {

struct _stAuditRecord {
    std::string strOperator;
    std::string strNonce;
    std::string strTo;
    std::string strType;
    int64_t nExpMs = 0;  // a command's own expiry (Unix ms); 0: it has none
    _stCommandFields fields;
    bool bRan = false;
    bool bStarted = false;  // the line written as it starts, before "ran" (or nothing, if it is cut short)
    std::string strReason;  // why it was refused
    int nCheckRet = -1;     // -1: no check_ret in the answer (or no answer)
    int64_t nTookMs = 0;
};

class CAuditLog {
public:
    CAuditLog() = default;
    ~CAuditLog();
    CAuditLog(const CAuditLog&) = delete;
    CAuditLog& operator=(const CAuditLog&) = delete;

    // Opens the file for appending (created mode 0600); false with the reason.
    bool Open(const std::string& strPath, std::string& strWhy);
    // Closes and opens the file of the same name again: after a rotation, a new file.
    bool Reopen(std::string& strWhy);
    // False when the line could not be written out.
    bool Append(const _stAuditRecord& record, int64_t nUnixMs);
    bool AppendDropped(const std::string& strCause, uint64_t nCount, int64_t nUnixMs);

private:
    bool WriteLine(const std::string& strLine, int64_t nUnixMs);

    std::string m_strPath;
    FILE* m_pFile = nullptr;
};

// Counts events by cause, to be reported at most once a period per cause: the first event of a
// quiet cause at once, the rest summed until the period since that report is over.
class CCauseCounter {
public:
    explicit CCauseCounter(int64_t nPeriodMs = 60000) : m_nPeriodMs(nPeriodMs) {}
    void Count(const std::string& strCause);
    // The causes due for a report and their counts since the last one; each is reported again
    // no earlier than a period later. `bAll`: every cause with a count, due or not.
    std::vector<std::pair<std::string, uint64_t>> TakeDue(int64_t nNowMs, bool bAll = false);
    // Milliseconds until the next report falls due; -1 when nothing is waiting.
    int64_t MsUntilDue(int64_t nNowMs) const;

private:
    struct _stCause {
        uint64_t nPending = 0;
        int64_t nLastReportMs = 0;
        bool bReported = false;
    };
    int64_t m_nPeriodMs;
    std::map<std::string, _stCause> m_mapCauses;  // the causes are the program's own few texts
};

}  // namespace talvexhost
