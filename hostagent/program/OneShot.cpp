// The check form.
#include "hostagent/program/OneShot.h"

#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/HostAgent.h"
#include "hostagent/program/Codec.h"
#include "hostagent/program/Report.h"

namespace talvexhost {

namespace {

// True when `msg` is the answer to the one-shot request; fills its result text.
bool IsOneShotAnswer(const hostagent::_stOutMsg& msg, const std::string& strCommand, std::string& strResult,
                     int& nCheckRet)
{
    // Checks run from cheapest to strictest, and any failure returns false with strResult and
    // nCheckRet untouched, so the caller can treat the message as ordinary output.
    if (msg.strType != "T_MSG_CHECK_RSP") {
        return false;
    }
    rapidjson::Document doc;
    doc.Parse(msg.strBody.data(), msg.strBody.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    auto itIdx = doc.FindMember("cmd_idx");
    auto itCheck = doc.FindMember("check");
    auto itRet = doc.FindMember("check_ret");
    auto itResult = doc.FindMember("check_result");
    // An answer must echo both the fixed cmd_idx "1" that OneShotBody sends and the command
    // itself. The command is compared by length, so an embedded NUL does not cut the comparison
    // short.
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

std::string OneShotBody(const std::vector<std::string>& vecArgs)
{
    static const char* const kFields[] = {"check", "view_type", "view_object", "view_param"};
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (size_t i = 0; i < 4; ++i) {
        // Missing trailing arguments become "1" and those past the fourth are ignored: {"ps", "2"}
        // gives check "ps", view_type "2", view_object "1" and view_param "1".
        const std::string strValue = i < vecArgs.size() ? vecArgs[i] : "1";
        writer.Key(kFields[i]);
        writer.String(strValue.data(), static_cast<rapidjson::SizeType>(strValue.size()));
        if (i == 0) {
            writer.Key("cmd_idx");
            writer.String("1");
        }
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Both lambdas keep references to this object and to output, so both must outlive the sinks.
// Connect before Send, since an answer delivered earlier would not be seen here. m_vecArgs must
// hold at least the command, because the answer is matched against its first element.
void COneShot::ConnectSinks(COutput& output)
{
    hostagent::SetOutgoingSink([this, &output](const hostagent::_stOutMsg& msg) {
        std::string strResult;
        int nCheckRet = 0;
        // One mutex serves both sinks and stays held while writing, which keeps the order on
        // output: the answer, then the held uploads, then later ones.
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
        // Everything else goes to standard error, including a second matching answer, so output
        // carries one answer at most.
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
}

void COneShot::Send()
{
    // A failed delivery is only reported here; with no answer recorded, Finish then returns 2.
    if (!hostagent::DeliverMessage("T_MSG_CHECK", OneShotBody(m_vecArgs))) {
        Report("no handler for \"T_MSG_CHECK\"");
    }
}

int COneShot::Finish(COutput& output)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uploads still held here mean no answer came; they are written anyway rather than lost.
    for (const std::string& strLine : m_vecHeldUploads) {
        output.Write(strLine);
    }
    m_vecHeldUploads.clear();
    if (!m_bAnswered) {
        Report("no answer: the module sent nothing for this message; unknown command or missing field");
        return 2;
    }
    // A check_ret of 1 means success and maps to exit status 0; any other value, 0 included, gives
    // 1.
    return m_nCheckRet == 1 ? 0 : 1;
}

}  // namespace talvexhost
