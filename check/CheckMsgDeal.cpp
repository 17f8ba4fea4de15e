// The dispatcher core: the agent process list, the command table gathered from the
// families' rows, and OnMsg with the checks the rows ask for.
#include "check/CheckMsgDeal.h"

#include <cstring>
#include <iterator>

#include "check/CheckMsgRspSender.h"
#include "host/orv/Log.h"
#include "modules/Modules.h"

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

// A module command's view_type made into the module's paths (and version), with the
// refusals' answers each of the commands gave on its own.
bool ModuleOf(const _stCmdRow& row, const std::string& strViewType, _stModulePaths& paths, std::string& strVersion,
              std::string& strResult)
{
    if (strViewType.empty()) {
        strResult = row.pszEmptyAnswer;
        if (row.bLogEmptyAnswer) {
            orv::CLogMessage::GetInstance()->WriteLogMessage(strResult, orv::ORV_LOG_INFO);
        }
        return false;
    }
    _stModuleVersion module{strViewType, std::string()};
    if (row.enNameCheck == NAME_MODULE_VERSION) {
        module = SplitModuleVersion(strViewType);
    }
    if (!CModules::PathsOf(module.strName, paths)) {
        strResult = "invalid module name";
        return false;
    }
    strVersion = module.strVersion;
    return true;
}

// Whether the row has the handler its name check calls.
bool HandlerFits(const _stCmdRow& row)
{
    if (row.enNameCheck == NAME_ANY) {
        return row.pfnHandler != nullptr && row.pfnModuleHandler == nullptr;
    }
    return row.pfnHandler == nullptr && row.pfnModuleHandler != nullptr;
}

}  // namespace

CCheckMsgDeal::CCheckMsgDeal()
    : m_listAgentProc{"Quorlan", "QuorlanUpdate", "Pelvane", "Tessolt", "Mirrendix", "Mirrend",
                      "Dovrak", "Yselt", "QuorlanMonitor", "Barnoch", "Kelvaris", "Ostrel"}
{
}

std::vector<_stCmdRow> CCheckMsgDeal::CommandRows()
{
    std::vector<_stCmdRow> vecRows;
    for (const std::vector<_stCmdRow>* pFamily : {&kFileViewRows, &kFileTransferRows, &kModuleCmdRows, &kAgentConfRows,
                                                   &kUninstallRows, &kAgentProcRows, &kShellCmdRows, &kSimplePsRows}) {
        vecRows.insert(vecRows.end(), pFamily->begin(), pFamily->end());
    }
    return vecRows;
}

bool CCheckMsgDeal::Init()
{
    return LoadCommands(CommandRows());
}

bool CCheckMsgDeal::LoadCommands(const std::vector<_stCmdRow>& vecRows)
{
    std::map<std::string, _stCmdRow> mapRows;
    bool bSound = true;
    for (const _stCmdRow& row : vecRows) {
        if (!HandlerFits(row)) {
            orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__,
                                                 "command without the handler its name check calls : %s",
                                                 row.pszName);
            bSound = false;
            continue;
        }
        // A second row of a name would silently take the command over: the table is refused.
        if (!mapRows.emplace(row.pszName, row).second) {
            orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__,
                                                 "command listed twice : %s", row.pszName);
            bSound = false;
        }
    }
    m_mapCmdRow.swap(mapRows);
    return bSound;
}

void CCheckMsgDeal::UnInit()
{
    m_mapCmdRow.clear();
}

void CCheckMsgDeal::RetainCommands(const std::set<std::string>& setNames)
{
    for (std::map<std::string, _stCmdRow>::iterator it = m_mapCmdRow.begin(); it != m_mapCmdRow.end();) {
        it = setNames.count(it->first) != 0 ? std::next(it) : m_mapCmdRow.erase(it);
    }
}

int CCheckMsgDeal::RunCommand(const _stCmdRow& row, const std::string& strViewType, const std::string& strViewObject,
                              const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)
{
    if (row.enNameCheck == NAME_ANY) {
        return (this->*(row.pfnHandler))(strViewType, strViewObject, strViewParam, strCmdIdx, strResult);
    }
    _stModulePaths paths;
    std::string strVersion;
    if (!ModuleOf(row, strViewType, paths, strVersion, strResult)) {
        return 0;
    }
    return (this->*(row.pfnModuleHandler))(paths, strVersion, strViewObject, strViewParam, strResult);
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

    std::map<std::string, _stCmdRow>::const_iterator it = m_mapCmdRow.find(strCheck);
    if (it == m_mapCmdRow.end()) {
        return;
    }

    std::string strResult;
    const int nRet = RunCommand(it->second, strViewType, strViewObject, strViewParam, strCmdIdx, strResult);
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
