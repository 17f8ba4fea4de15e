// The check form.
#include "hostagent/talvex-host/OneShot.h"

#include <unistd.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/Signals.h"

namespace talvexhost {

namespace {

// The exit status without an answer, as --help gives it.
const int kExitNoAnswer = 2;

// The string member `pszName` of `doc`; false when it is missing or not a string.
bool TextMember(const rapidjson::Document& doc, const char* pszName, std::string& strValue)
{
    auto it = doc.FindMember(pszName);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    strValue.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// True when `msg` answers the one-shot request: its "T_MSG_CHECK_RSP", or for "uninstall",
// which answers with none, each of its "T_MSG_UNINSTALL_RSP" messages. Fills the answer's
// text and whether it tells of success.
bool IsOneShotAnswer(const hostagent::_stOutMsg& msg, const std::string& strCommand, std::string& strResult,
                     bool& bSuccess)
{
    const bool bUninstall = strCommand == "uninstall";
    if (msg.strType != (bUninstall ? "T_MSG_UNINSTALL_RSP" : "T_MSG_CHECK_RSP")) {
        return false;
    }
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(msg.strBody, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return false;
    }
    std::string strIdx;
    std::string strCheck;
    const char* pszRet = bUninstall ? "iresult" : "check_ret";
    auto itRet = doc.FindMember(pszRet);
    if (!TextMember(doc, "cmd_idx", strIdx) || strIdx != "1" ||
        (!bUninstall && (!TextMember(doc, "check", strCheck) || strCheck != strCommand)) ||
        itRet == doc.MemberEnd() || !itRet->value.IsInt() ||
        !TextMember(doc, bUninstall ? "sresult" : "check_result", strResult)) {
        return false;
    }
    bSuccess = itRet->value.GetInt() == 1;
    return true;
}

}  // namespace

bool COneShot::Start()
{
    COutput& output = m_output;
    hostagent::SetOutgoingSink([this, &output](const hostagent::_stOutMsg& msg) {
        std::string strResult;
        bool bSuccess = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only an uninstall answers more than once; one failure among its answers fails it.
        if ((!m_bAnswered || m_vecArgs[0] == "uninstall") &&
            IsOneShotAnswer(msg, m_vecArgs[0], strResult, bSuccess)) {
            m_bSucceeded = bSuccess && (m_bSucceeded || !m_bAnswered);
            m_bAnswered = true;
            // An uninstall that works stops this process while the command waits for it: the
            // outcome so far is the outcome then.
            SetBeforeAbandon(nullptr, m_bSucceeded ? 0 : 1);
            if (strResult.empty() || strResult.back() != '\n') {
                strResult += '\n';
            }
            output.Write(strResult);
            for (const std::string& strLine : m_vecHeldUploads) {
                output.Write(strLine);
            }
            m_vecHeldUploads.clear();
            return;
        }
        const std::string strLine = OutgoingLine(msg);
        (void)!write(STDERR_FILENO, strLine.data(), strLine.size());
    });
    hostagent::SetUploadSink([this, &output](const hostagent::_stUpload& upload) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bAnswered) {
            output.Write(UploadLine(upload));
        } else {
            m_vecHeldUploads.push_back(UploadLine(upload));
        }
    });
    FinishOutputOnTerminate(output);
    // Stopped under a command that does not end, it ends as it does without an answer.
    SetBeforeAbandon(nullptr, kExitNoAnswer);
    return true;
}

void COneShot::Run()
{
    if (!DeliverWatched("T_MSG_CHECK", CheckBody(m_vecArgs, "1"))) {
        Report("no handler for \"T_MSG_CHECK\"");
    }
}

int COneShot::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& strLine : m_vecHeldUploads) {
        m_output.Write(strLine);
    }
    m_vecHeldUploads.clear();
    if (!m_bAnswered) {
        Report("no answer: the module sent nothing for this message; unknown command or missing field");
        return kExitNoAnswer;
    }
    return m_bSucceeded ? 0 : 1;
}

}  // namespace talvexhost
