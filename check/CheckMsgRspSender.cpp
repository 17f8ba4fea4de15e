// The module's outgoing messages: a command's answer ("T_MSG_CHECK_RSP"), the uninstall
// progress ("T_MSG_UNINSTALL_RSP") and the request for the configuration again
// ("T_MSG_PULL_CONF"). Bodies are built as documents and written as compact JSON, so a
// result text of any bytes reaches the server escaped and whole.
#include "check/CheckMsgRspSender.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "check/JsonHelper.h"
#include "host/MsgTransmit.h"

namespace {

const char* const kCheckRsp = "T_MSG_CHECK_RSP";
const char* const kUninstallRsp = "T_MSG_UNINSTALL_RSP";
const char* const kPullConf = "T_MSG_PULL_CONF";

typedef CStackDocument<1024> CRspDocument;

rapidjson::Value CopyString(const std::string& str, Document::AllocatorType& alloc)
{
    // Copies the whole length: a NUL in the middle is written, escaped, not an end.
    return rapidjson::Value(str.data(), static_cast<rapidjson::SizeType>(str.size()), alloc);
}

// Sends `doc` as compact JSON text; nothing is sent when the writer reports failure.
void SendDocument(const char* pszType, const Document& doc, const std::string& strTraceId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!doc.Accept(writer) || !writer.IsComplete()) {
        return;
    }
    GetMsgTransmitInstance()->SendMsg(pszType, std::string(buffer.GetString(), buffer.GetSize()), strTraceId, 2, 0);
}

}  // namespace

void CCheckMsgRspSender::SendCheckRsp(const std::string& strCheck, const std::string& strCmdIdx,
                                      const std::string& strResult, bool bSuccess, const std::string& strTraceId)
{
    CRspDocument rspDoc;
    Document& doc = rspDoc.Doc();
    doc.SetObject();
    Document::AllocatorType& alloc = doc.GetAllocator();
    doc.AddMember("cmd_idx", CopyString(strCmdIdx, alloc), alloc);
    doc.AddMember("check", CopyString(strCheck, alloc), alloc);
    doc.AddMember("check_ret", bSuccess ? 1 : 0, alloc);
    doc.AddMember("check_result", CopyString(strResult, alloc), alloc);
    SendDocument(kCheckRsp, doc, strTraceId);
}

void CCheckMsgRspSender::SendUninstatllRsp(const std::string& strCmdIdx, const std::string& strResult, int nResult)
{
    CRspDocument rspDoc;
    Document& doc = rspDoc.Doc();
    doc.SetObject();
    Document::AllocatorType& alloc = doc.GetAllocator();
    doc.AddMember("cmd_idx", CopyString(strCmdIdx, alloc), alloc);
    doc.AddMember("iresult", nResult, alloc);
    doc.AddMember("sresult", CopyString(strResult, alloc), alloc);
    SendDocument(kUninstallRsp, doc, std::string());
}

void CCheckMsgRspSender::SendPullConf()
{
    GetMsgTransmitInstance()->SendMsg(kPullConf, "{}", std::string(), 2, 0);
}

void CCheckMsgRspSender::SendObjPullConf(const std::string& strObject)
{
    GetMsgTransmitInstance()->SendObjMsg(kPullConf, "{}", strObject, std::string(), 2, 0);
}
