// The two handlers the module registers with the message transmit service: one takes
// "T_MSG_CHECK" bodies, the other "T_MSG_UNINSTALL" bodies, which it rewrites into the
// "uninstall" command so that both reach the dispatcher by the same way.
#include "check/ProtocolHandlers.h"

#include "check/CheckMsgDeal.h"
#include "check/JsonHelper.h"
#include "host/orv/Log.h"

namespace {

typedef CStackDocument<4096> CMsgDocument;

void Dispatch(const Document& doc)
{
    CCheckMsgDeal* pDeal = CSingleton<CCheckMsgDeal>::GetInstance();
    if (pDeal != nullptr) {
        pDeal->OnMsg(doc);
    }
}

}  // namespace

void CTalvexProHandler::handler(const std::string& msg)
{
    if (msg.empty()) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("CTalvexProHandler Msg Empty", orv::ORV_LOG_FAILURE);
        return;
    }
    CMsgDocument msgDoc;
    Document& doc = msgDoc.Doc();
    if (!CJsonHelper::ParseObject(msg, doc)) {
        return;
    }
    Dispatch(doc);
}

void CCheckUninstallProHandler::handler(const std::string& msg)
{
    if (msg.empty()) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("CCheckUninstallProHandler Msg Empty",
                                                         orv::ORV_LOG_FAILURE);
        return;
    }
    CMsgDocument msgDoc;
    Document& doc = msgDoc.Doc();
    if (!CJsonHelper::ParseObject(msg, doc)) {
        return;
    }
    rapidjson::Value::ConstMemberIterator it = doc.FindMember("cmd_idx");
    if (it == doc.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) {
        return;
    }
    // Replaced, not added behind the message's own: an uninstall message must not be able
    // to name another command or smuggle in its own arguments.
    CJsonHelper::SetStringMember(doc, "check", "uninstall");
    CJsonHelper::SetStringMember(doc, "view_type", "1");
    CJsonHelper::SetStringMember(doc, "view_object", "1");
    CJsonHelper::SetStringMember(doc, "view_param", "1");

    Dispatch(doc);
}
