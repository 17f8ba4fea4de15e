// The audit trail and the counting of dropped messages.
#include "hostagent/talvex-host/fleet/AuditLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Codec.h"

namespace talvexhost {

CAuditLog::~CAuditLog()
{
    if (m_pFile != nullptr) {
        fclose(m_pFile);
    }
}

bool CAuditLog::Open(const std::string& strPath, std::string& strWhy)
{
    m_strPath = strPath;
    return Reopen(strWhy);
}

bool CAuditLog::Reopen(std::string& strWhy)
{
    if (m_pFile != nullptr) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    // A trusted path: a directory on the way that another user may change would let them
    // move the trail aside or lead it into a file of theirs.
    orv::_stTrustedOpen how;
    how.nOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
    std::string strRefusal;
    const int nFd = orv::CTrustedPath::Open(m_strPath, how, strRefusal);
    m_pFile = nFd < 0 ? nullptr : fdopen(nFd, "a");
    if (m_pFile == nullptr) {
        strWhy = nFd < 0 ? strRefusal : m_strPath + ": " + strerror(errno);
        if (nFd >= 0) {
            close(nFd);
        }
        return false;
    }
    return true;
}

bool CAuditLog::Append(const _stAuditRecord& record, int64_t nUnixMs)
{
    std::string strLine;
    AppendTextMember(strLine, "operator", record.strOperator);
    AppendTextMember(strLine, "nonce", record.strNonce);
    AppendTextMember(strLine, "to", record.strTo);
    AppendTextMember(strLine, "type", record.strType);
    if (record.nExpMs != 0) {
        AppendTextMember(strLine, "expires", IsoTimeUtc(record.nExpMs));
    }
    AppendTextMember(strLine, "check", record.fields.strCheck);
    AppendTextMember(strLine, "view_type", record.fields.strViewType);
    AppendTextMember(strLine, "view_object", record.fields.strViewObject);
    AppendTextMember(strLine, "view_param", record.fields.strViewParam);
    AppendTextMember(strLine, "decision", record.bStarted ? "started" : record.bRan ? "ran" : "refused");
    if (record.bStarted) {
        return WriteLine(strLine, nUnixMs);
    }
    if (!record.bRan) {
        AppendTextMember(strLine, "reason", record.strReason);
    } else {
        if (record.nCheckRet >= 0) {
            strLine += ", \"check_ret\": " + std::to_string(record.nCheckRet);
        }
        strLine += ", \"took_ms\": " + std::to_string(record.nTookMs);
    }
    return WriteLine(strLine, nUnixMs);
}

bool CAuditLog::AppendDropped(const std::string& strCause, uint64_t nCount, int64_t nUnixMs)
{
    std::string strLine = "\"dropped\": " + std::to_string(nCount);
    AppendTextMember(strLine, "cause", strCause);
    return WriteLine(strLine, nUnixMs);
}

// `strLine` holds the members after "time", separated by ", ".
bool CAuditLog::WriteLine(const std::string& strLine, int64_t nUnixMs)
{
    if (m_pFile == nullptr) {
        return false;
    }
    const std::string strOut = "{\"time\": \"" + IsoTimeUtc(nUnixMs) + "\", " + strLine + "}\n";
    return fwrite(strOut.data(), 1, strOut.size(), m_pFile) == strOut.size() && fflush(m_pFile) == 0;
}

void CCauseCounter::Count(const std::string& strCause)
{
    ++m_mapCauses[strCause].nPending;
}

std::vector<std::pair<std::string, uint64_t>> CCauseCounter::TakeDue(int64_t nNowMs, bool bAll)
{
    std::vector<std::pair<std::string, uint64_t>> vecDue;
    for (auto& cause : m_mapCauses) {
        _stCause& c = cause.second;
        if (c.nPending > 0 && (bAll || !c.bReported || nNowMs - c.nLastReportMs >= m_nPeriodMs)) {
            vecDue.emplace_back(cause.first, c.nPending);
            c.nPending = 0;
            c.nLastReportMs = nNowMs;
            c.bReported = true;
        }
    }
    return vecDue;
}

int64_t CCauseCounter::MsUntilDue(int64_t nNowMs) const
{
    int64_t nSoonest = -1;
    for (const auto& cause : m_mapCauses) {
        const _stCause& c = cause.second;
        if (c.nPending == 0) {
            continue;
        }
        const int64_t nIn = c.bReported ? std::max<int64_t>(0, c.nLastReportMs + m_nPeriodMs - nNowMs) : 0;
        nSoonest = nSoonest < 0 ? nIn : std::min(nSoonest, nIn);
    }
    return nSoonest;
}

}  // namespace talvexhost
