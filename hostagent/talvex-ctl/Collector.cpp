// The answers to one request.
#include "hostagent/talvex-ctl/Collector.h"

#include <cstdio>

#include <rapidjson/document.h>

#include "hostagent/talvex-host/BoundedJson.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// True when the body is a JSON object whose "cmd_idx" is `strCmdIdx`.
bool IsAnswerTo(const std::string& strBody, const std::string& strCmdIdx)
{
    // Anyone on the broker may publish there.
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strBody, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return false;
    }
    auto it = doc.FindMember("cmd_idx");
    return it != doc.MemberEnd() && it->value.IsString() &&
           std::string(it->value.GetString(), it->value.GetStringLength()) == strCmdIdx;
}

}  // namespace

CCollector::CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx)
    : m_setExpected(vecIds.begin(), vecIds.end()), m_strCmdIdx(strCmdIdx), m_start(std::chrono::steady_clock::now())
{
}

void CCollector::OnMessage(const std::string& strTopic, const std::string& strPayload)
{
    const size_t nSlash = strTopic.find('/', 7);
    if (strTopic.compare(0, 7, "talvex/") != 0 || nSlash == std::string::npos ||
        strTopic.compare(nSlash, 5, "/out/") != 0) {
        return;
    }
    const std::string strMachine = strTopic.substr(7, nSlash - 7);
    const std::string strType = strTopic.substr(nSlash + 5);
    if ((!m_setExpected.empty() && m_setExpected.count(strMachine) == 0) || !IsAnswerTo(strPayload, m_strCmdIdx)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A broker that missed an acknowledgement delivers again; print each answer once.
    if (!m_setSeen.insert(strMachine + '\n' + strType + '\n' + strPayload).second) {
        return;
    }
    std::string strLine = "{";
    AppendTextMember(strLine, "machine", strMachine);
    AppendTextMember(strLine, "type", strType);
    AppendTextMember(strLine, "body", strPayload);
    strLine += "}\n";
    fputs(strLine.c_str(), stdout);
    fflush(stdout);
    if (strType == "T_MSG_CHECK_RSP" && m_setAnswered.insert(strMachine).second) {
        m_nLastAnswerMs = ElapsedMs();
        m_cond.notify_all();
    }
}

void CCollector::Wait(double dSeconds)
{
    const auto deadline = m_start + std::chrono::milliseconds(static_cast<long long>(dSeconds * 1000));
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!StopRequested() && std::chrono::steady_clock::now() < deadline &&
           (m_setExpected.empty() || m_setAnswered.size() < m_setExpected.size())) {
        // A signal cannot notify; look at the flag now and then.
        m_cond.wait_for(lock, std::chrono::milliseconds(100));
    }
}

int CCollector::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string strText = std::to_string(m_setAnswered.size());
    if (!m_setExpected.empty()) {
        strText += " of " + std::to_string(m_setExpected.size());
    }
    strText += m_setAnswered.size() == 1 && m_setExpected.empty() ? " machine answered" : " machines answered";
    if (!m_setAnswered.empty()) {
        strText += ", the last after " + std::to_string(m_nLastAnswerMs) + " ms";
    }
    std::string strMissing;
    for (const std::string& strId : m_setExpected) {
        if (m_setAnswered.count(strId) == 0) {
            strMissing += (strMissing.empty() ? "" : ",") + strId;
        }
    }
    if (!strMissing.empty()) {
        strText += "; no answer from " + strMissing;
    }
    Report(strText);
    // Answers that never reached the output are no answers to whoever runs us.
    if (ferror(stdout) != 0) {
        Report("cannot write the answers to standard output");
        return 1;
    }
    const bool bDone = m_setExpected.empty() ? !m_setAnswered.empty() : strMissing.empty();
    return bDone ? 0 : 1;
}

long long CCollector::ElapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
        .count();
}

}  // namespace talvexctl
