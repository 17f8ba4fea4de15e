// The dispatcher core: the agent process list, the command table and OnMsg.
#include "check/CheckMsgDeal.h"

#include <cstring>
#include <iterator>

#include "check/CheckMsgRspSender.h"
#include "host/orv/Log.h"

namespace {

// A string member of the root object, or null when missing or not a string. RapidJSON's
// FindMember returns the first member of a name, which is the one that counts.
const rapidjson::Value* FindString(const Document& doc, const char* pszKey)
{
    rapidjson::Value::ConstMemberIterator it = doc.FindMember(pszKey);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return nullptr;
    }
    return &it->value;
}

// The value up to its first NUL, as message fields are taken.
std::string UpToNul(const rapidjson::Value& value)
{
    const char* psz = value.GetString();
    return std::string(psz, strnlen(psz, value.GetStringLength()));
}

}  // namespace

CCheckMsgDeal::CCheckMsgDeal()
    : m_listAgentProc{"Quorlan", "QuorlanUpdate", "Pelvane", "Tessolt", "Mirrendix", "Mirrend",
                      "Dovrak", "Yselt", "QuorlanMonitor", "Barnoch", "Kelvaris", "Ostrel"}
{
}

bool CCheckMsgDeal::Init()
{
    m_mapCmdHandler["view"] = &CCheckMsgDeal::OnCmdView;
    m_mapCmdHandler["downfile"] = &CCheckMsgDeal::OnCmdDownFile;
    m_mapCmdHandler["getfile"] = &CCheckMsgDeal::OnCmdGetFile;
    m_mapCmdHandler["exist"] = &CCheckMsgDeal::OnCmdExist;
    m_mapCmdHandler["sync_conf"] = &CCheckMsgDeal::OnCmdSyncConf;
    m_mapCmdHandler["checkupdateproc"] = &CCheckMsgDeal::OnCmdCheckUpdate;
    m_mapCmdHandler["uninstall"] = &CCheckMsgDeal::OnCmdUninstall;
    m_mapCmdHandler["clear_trace"] = &CCheckMsgDeal::OnCmdClearTrace;
    m_mapCmdHandler["md5"] = &CCheckMsgDeal::OnCmdMd5;
    m_mapCmdHandler["getpid"] = &CCheckMsgDeal::GetPid;
    m_mapCmdHandler["stop"] = &CCheckMsgDeal::OnCmdStop;
    m_mapCmdHandler["threads_info"] = &CCheckMsgDeal::OnCmdThreadsInfo;
    m_mapCmdHandler["kill"] = &CCheckMsgDeal::OnCmdKill;
    m_mapCmdHandler["dump"] = &CCheckMsgDeal::OnCmdDump;
    m_mapCmdHandler["ps"] = &CCheckMsgDeal::OnCmdPs;
    m_mapCmdHandler["docker_ps"] = &CCheckMsgDeal::OnCmdDockerPs;
    m_mapCmdHandler["df"] = &CCheckMsgDeal::OnCmdDf;
    m_mapCmdHandler["top"] = &CCheckMsgDeal::OnCmdTop;
    m_mapCmdHandler["dmesg"] = &CCheckMsgDeal::OnCmdDmesg;
    m_mapCmdHandler["netstat"] = &CCheckMsgDeal::OnCmdNetstat;
    m_mapCmdHandler["fd"] = &CCheckMsgDeal::OnCmdFd;
    m_mapCmdHandler["last"] = &CCheckMsgDeal::OnCmdLast;
    m_mapCmdHandler["ls"] = &CCheckMsgDeal::OnCmdLs;
    m_mapCmdHandler["rpm"] = &CCheckMsgDeal::OnCmdRpm;
    m_mapCmdHandler["dpkg"] = &CCheckMsgDeal::OnCmdDpkg;
    m_mapCmdHandler["lsmod"] = &CCheckMsgDeal::OnCmdLsmod;
    m_mapCmdHandler["lsattr"] = &CCheckMsgDeal::OnCmdLsattr;
    m_mapCmdHandler["simple_ps"] = &CCheckMsgDeal::OnCmdSimplePs;
    m_mapCmdHandler["locale"] = &CCheckMsgDeal::OnCmdLocale;
    m_mapCmdHandler["ifconfig"] = &CCheckMsgDeal::OnCmdIfconfig;
    m_mapCmdHandler["modinst"] = &CCheckMsgDeal::OnCmdModInst;
    m_mapCmdHandler["modremove"] = &CCheckMsgDeal::OnCmdModRemove;
    m_mapCmdHandler["modexeout"] = &CCheckMsgDeal::OnCmdModExeout;
    m_mapCmdHandler["modinstex"] = &CCheckMsgDeal::OnCmdModInstEx;
    m_mapCmdHandler["modremoveex"] = &CCheckMsgDeal::OnCmdModRemoveEx;
    m_mapCmdHandler["modexeoutex"] = &CCheckMsgDeal::OnCmdModExeoutEx;
    return true;
}

void CCheckMsgDeal::UnInit()
{
    m_mapCmdHandler.clear();
}

void CCheckMsgDeal::RetainCommands(const std::set<std::string>& setNames)
{
    for (std::map<std::string, CmdHandler>::iterator it = m_mapCmdHandler.begin(); it != m_mapCmdHandler.end();) {
        it = setNames.count(it->first) != 0 ? std::next(it) : m_mapCmdHandler.erase(it);
    }
}

void CCheckMsgDeal::OnMsg(const Document& doc)
{
    if (!doc.IsObject()) {
        return;
    }
    const rapidjson::Value* pCheck = FindString(doc, "check");
    const rapidjson::Value* pCmdIdx = FindString(doc, "cmd_idx");
    const rapidjson::Value* pViewType = FindString(doc, "view_type");
    const rapidjson::Value* pViewObject = FindString(doc, "view_object");
    const rapidjson::Value* pViewParam = FindString(doc, "view_param");
    if (pCheck == nullptr || pCmdIdx == nullptr || pViewType == nullptr || pViewObject == nullptr ||
        pViewParam == nullptr) {
        return;
    }
    // Cut at its first NUL like the fields, so that the trace id the host gets back is the
    // same text the command's fields were read as.
    std::string strTraceId = CJsonHelper::GetStringByKey(doc, "traceId");
    strTraceId.resize(strnlen(strTraceId.c_str(), strTraceId.size()));

    const std::string strCheck = UpToNul(*pCheck);
    if (strCheck.empty()) {
        return;
    }
    const std::string strCmdIdx = UpToNul(*pCmdIdx);
    const std::string strViewType = UpToNul(*pViewType);
    const std::string strViewObject = UpToNul(*pViewObject);
    const std::string strViewParam = UpToNul(*pViewParam);

    std::map<std::string, CmdHandler>::const_iterator it = m_mapCmdHandler.find(strCheck);
    if (it == m_mapCmdHandler.end()) {
        return;
    }

    std::string strResult;
    const int nRet = (this->*(it->second))(strViewType, strViewObject, strViewParam, strCmdIdx, strResult);
    if (nRet == -1) {
        return;
    }
    if (strResult.empty()) {
        strResult = "done";
    }
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_INFO, "CheckMsgDeal", __LINE__, "T_MSG_CHECK_RSP : %s",
                                         strCheck.c_str());
    CCheckMsgRspSender::SendCheckRsp(strCheck, strCmdIdx, strResult, nRet != 0, strTraceId);
}
