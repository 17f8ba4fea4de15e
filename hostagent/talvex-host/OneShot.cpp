// The check form.
#include "hostagent/talvex-host/OneShot.h"

#include <unistd.h>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/BoundedJson.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

namespace talvexhost {

namespace {

// The exit status without an answer, as --help gives it.
const int kExitNoAnswer = 2;

// True when `msg` is the answer to the one-shot request; fills its result text.
bool IsOneShotAnswer(const hostagent::_stOutMsg& msg, const std::string& strCommand, std::string& strResult,
                     int& nCheckRet)
{
    if (msg.strType != "T_MSG_CHECK_RSP") {
        return false;
    }
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(msg.strBody, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return false;
    }
    auto itIdx = doc.FindMember("cmd_idx");
    auto itCheck = doc.FindMember("check");
    auto itRet = doc.FindMember("check_ret");
    auto itResult = doc.FindMember("check_result");
    if (itIdx == doc.MemberEnd() || !itIdx->value.IsString() || std::string(itIdx->value.GetString()) != "1" ||
        itCheck == doc.MemberEnd() || !itCheck->value.IsString() ||
        std::string(itCheck->value.GetString(), itCheck->value.GetStringLength()) != strCommand ||
        itRet == doc.MemberEnd() || !itRet->value.IsInt() || itResult == doc.MemberEnd() ||
        !itResult->value.IsString()) {
        return false;
    }
    strResult.assign(itResult->value.GetString(), itResult->value.GetStringLength());
    nCheckRet = itRet->value.GetInt();
    return true;
}

}  // namespace

bool COneShot::Start()
{
    COutput& output = m_output;
    hostagent::SetOutgoingSink([this, &output](const hostagent::_stOutMsg& msg) {
        std::string strResult;
        int nCheckRet = 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bAnswered && IsOneShotAnswer(msg, m_vecArgs[0], strResult, nCheckRet)) {
            m_bAnswered = true;
            m_nCheckRet = nCheckRet;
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
    return m_nCheckRet == 1 ? 0 : 1;
}

}  // namespace talvexhost
