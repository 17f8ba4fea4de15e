#include "check/CheckMsgRspSender.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "check/JsonHelper.h"
#include "host/MsgTransmit.h"

namespace {

const char* const kCheckRsp = "T_MSG_CHECK_RSP";
const char* const kUninstallRsp = "T_MSG_UNINSTALL_RSP";
const char* const kPullConf = "T_MSG_PULL_CONF";

// Room for the members of a response; the result texts themselves are copied into blocks
// that the allocator takes from the heap when they do not fit.
const size_t kDocBuffer = 1024;

rapidjson::Value CopyString(const std::string& str, Document::AllocatorType& alloc)
{
    // Copies the whole length: a NUL in the middle is written, escaped, not an end.
    return rapidjson::Value(str.data(), static_cast<rapidjson::SizeType>(str.size()), alloc);
}

// Compact JSON text of `doc`; false when the writer reports failure.
bool Serialise(const Document& doc, std::string& strBody)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!doc.Accept(writer) || !writer.IsComplete()) {
        return false;
    }
    strBody.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace

void CCheckMsgRspSender::SendCheckRsp(const std::string& strCheck, const std::string& strCmdIdx,
                                      const std::string& strResult, bool bSuccess, const std::string& strTraceId)
{
    char buffer[kDocBuffer];
    rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof(buffer));
    Document doc(&allocator);
    doc.SetObject();
    Document::AllocatorType& alloc = doc.GetAllocator();
    doc.AddMember("cmd_idx", CopyString(strCmdIdx, alloc), alloc);
    doc.AddMember("check", CopyString(strCheck, alloc), alloc);
    doc.AddMember("check_ret", bSuccess ? 1 : 0, alloc);
    doc.AddMember("check_result", CopyString(strResult, alloc), alloc);

    std::string strBody;
    if (!Serialise(doc, strBody)) {
        return;
    }
    GetMsgTransmitInstance()->SendMsg(kCheckRsp, strBody, strTraceId, 2, 0);
}

void CCheckMsgRspSender::SendUninstatllRsp(const std::string& strCmdIdx, const std::string& strResult, int nResult)
{
    char buffer[kDocBuffer];
    rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof(buffer));
    Document doc(&allocator);
    doc.SetObject();
    Document::AllocatorType& alloc = doc.GetAllocator();
    doc.AddMember("cmd_idx", CopyString(strCmdIdx, alloc), alloc);
    doc.AddMember("iresult", nResult, alloc);
    doc.AddMember("sresult", CopyString(strResult, alloc), alloc);

    std::string strBody;
    if (!Serialise(doc, strBody)) {
        return;
    }
    GetMsgTransmitInstance()->SendMsg(kUninstallRsp, strBody, std::string(), 2, 0);
}

void CCheckMsgRspSender::SendPullConf()
{
    GetMsgTransmitInstance()->SendMsg(kPullConf, "{}", std::string(), 2, 0);
}

void CCheckMsgRspSender::SendObjPullConf(const std::string& strObject)
{
    GetMsgTransmitInstance()->SendObjMsg(kPullConf, "{}", strObject, std::string(), 2, 0);
}
