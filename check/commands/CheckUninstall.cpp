// "uninstall" (also reached through "T_MSG_UNINSTALL"): fetches the uninstall script from
// the update server, runs it only once its signature checks out, and answers with
// "T_MSG_UNINSTALL_RSP" messages of its own instead of a check response.
#include <fcntl.h>
#include <sys/stat.h>

#include <list>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "check/CheckMsgRspSender.h"
#include "host/AgentConfig.h"
#include "host/CheckUtil.h"
#include "host/HttpService.h"
#include "host/PackageSignature.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
#include "host/orv/TrustedPath.h"

namespace {

const char* const kScriptName = "uninstall.sh";
const int kDownloadLimitMs = 60000;
// The script is to stop and remove the agent, this process included, within this time.
const unsigned int kScriptWaitMs = 60000;

std::string JoinDomains(const std::list<std::string>& listDomains)
{
    std::string strOut;
    for (std::list<std::string>::const_iterator it = listDomains.begin(); it != listDomains.end(); ++it) {
        if (it != listDomains.begin()) {
            strOut += '|';
        }
        strOut += *it;
    }
    return strOut;
}

// True when the entry kScriptName of the checked directory `nDirFd` (never a link) is the
// file open on `nFd`; a refusal is logged.
bool ScriptIsIn(int nDirFd, const std::string& strDirPath, int nFd)
{
    orv::_stTrustedOpen how;
    how.nOpenFlags = O_RDONLY | O_NOFOLLOW;
    std::string strWhy;
    const int nEntryFd = orv::CTrustedPath::OpenAt(nDirFd, strDirPath, kScriptName, how, strWhy);
    const bool bSame = nEntryFd >= 0 && orv::CFileUtil::IsSameFile(nEntryFd, nFd);
    orv::CFileUtil::CloseFd(nEntryFd);
    if (nEntryFd < 0) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__, "%s", strWhy.c_str());
    } else if (!bSame) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__,
                                             "%s/%s is no longer the script that was verified", strDirPath.c_str(),
                                             kScriptName);
    }
    return bSame;
}

}  // namespace

int CCheckMsgDeal::OnCmdUninstall(const std::string& /*strViewType*/, const std::string& /*strViewObject*/,
                                  const std::string& /*strViewParam*/, const std::string& strCmdIdx,
                                  std::string& /*strResult*/)
{
    const std::string strUrl = "http://" + CCheckUtil::GetUpdateServerHost() + "/download/" + kScriptName;
    const std::string strAgentDir = CCheckUtil::GetDroviDir();
    const std::string strScript = strAgentDir + "/" + kScriptName;
    // The agent directory is checked once and held: the script is fetched into it, verified,
    // and started from this descriptor, so that a directory renamed or swapped in meanwhile
    // (during the pause before the start, say) never has anything of its own run.
    orv::_stTrustedOpen dirHow;
    dirHow.enKind = orv::TRUSTED_DIR;
    std::string strWhy;
    const int nDirFd = orv::CTrustedPath::Open(strAgentDir, dirHow, strWhy);
    if (nDirFd < 0) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__, "%s", strWhy.c_str());
        CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "DownLoad Fail", 0);
        return -1;
    }
    // A file made fresh in the held directory, that nobody else can write, and checked on its
    // open descriptor: a leftover script (whoever owns it) is dropped, and the bytes verified
    // are the bytes run.
    int nFd = -1;
    if (GetHttpInstance()->DownloadFreshAt(strUrl, nDirFd, kScriptName, strScript, kDownloadLimitMs, S_IRWXU, &nFd) !=
        DOWNLOAD_OK) {
        orv::CFileUtil::CloseFd(nDirFd);
        CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "DownLoad Fail", 0);
        return -1;
    }
    const bool bVerified = CPackageSignature::VerifyUninstallScript(nFd, strUrl + ".sig") &&
                           ScriptIsIn(nDirFd, strAgentDir, nFd);
    if (!bVerified) {
        orv::CFileUtil::CloseFd(nFd);
        // Nothing unverified may stay where a later run, or anyone, could start it.
        if (!orv::CFileUtil::RemoveFileAt(nDirFd, kScriptName)) {
            orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, "CheckMsgDeal", __LINE__,
                                                 "cannot remove the unverified %s", strScript.c_str());
        }
        orv::CFileUtil::CloseFd(nDirFd);
        CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "DownLoad Fail", 0);
        return -1;
    }

    // The uninstall goes on whether or not the guard came down.
    CModuleSelfGuard* pGuard = CSingleton<CModuleSelfGuard>::GetInstance();
    if (pGuard != nullptr && !pGuard->UninstallSelfGuardForUninstall()) {
        CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "uninstall self gaurd fail", 0);
    } else {
        CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "success", 1);
    }

    std::string strUuid;
    // The host creates the configuration; without it the script still runs, with no identity.
    CConfig* pConfig = CSingleton<CConfig>::GetInstance();
    if (pConfig != nullptr) {
        pConfig->GetMachineUuid(strUuid);
    }
    orv::CToolUtil::sleep(1);
    std::vector<std::string> vecArgs{"-d=" + strUuid};
    CGlobalDomainConfig* pDomains = CSingleton<CGlobalDomainConfig>::GetInstance();
    std::list<std::string> listDomains;
    if (pDomains != nullptr && pDomains->GetHttpSrvDomain(listDomains, true)) {
        vecArgs.push_back("-u=" + JoinDomains(listDomains));
    }

    // Only the file verified runs: the held directory's entry must still be it.
    const bool bStarted = ScriptIsIn(nDirFd, strAgentDir, nFd) &&
                          orv::StartProcessUtil::StartProcessIn(nDirFd, kScriptName, strScript, vecArgs, nullptr);
    orv::CFileUtil::CloseFd(nFd);
    orv::CFileUtil::CloseFd(nDirFd);
    // The script is to end this process within the wait; one that did not start cannot.
    if (bStarted) {
        orv::CToolUtil::msleep(kScriptWaitMs);
    }
    CCheckMsgRspSender::SendUninstatllRsp(strCmdIdx, "ExecUnInstall Fail", 0);
    return -1;
}

const std::vector<_stCmdRow> kUninstallRows = {
    {"uninstall", &CCheckMsgDeal::OnCmdUninstall},
};
