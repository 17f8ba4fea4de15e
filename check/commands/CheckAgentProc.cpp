// "getpid", "kill", "dump", "stop" and "threads_info": the agent's own processes. "kill" and
// "dump" act only on the names of the agent process list, compared exactly; "Quorlan", the
// main daemon, is the process this module runs in.
//
// A dump of the main daemon is a core file the host writes of this process. A dump of another
// agent process is its stack trace (eu-stack beside the agent) and then signal 11, on which
// the agent's programs write their own crash dump to the same path. Either way the dump file
// is uploaded and deleted.
#include <signal.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "check/CheckMsgDeal.h"
#include "host/ReportError.h"
#include "host/ThreadInfoUtil.h"
#include "host/orv/AppError.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
#include "host/orv/StringUtil.h"

namespace {

const char* const kMainDaemon = "Quorlan";
const char* const kStackTool = "eu-stack";
const unsigned int kStackToolLimitMs = 10000;
const int kMaxPids = 10;
const int kExecutableFlag = 0x1000;
const unsigned int kStopDelayMs = 5000;

bool IsAgentProc(const std::list<std::string>& listAgentProc, const std::string& strName)
{
    return std::find(listAgentProc.begin(), listAgentProc.end(), strName) != listAgentProc.end();
}

std::vector<int> PidsOf(const std::string& strName)
{
    return orv::GetProcessUtil()->GetPidsByName(strName, kMaxPids, 0);
}

// The trace can take up to its whole time limit, long enough for the process to end and its
// id to go to another program, or for it to execute another program; signal 11 would crash
// that one. The signal goes only to an id that still has the name.
bool StillNamed(int nPid, const std::string& strName)
{
    const std::vector<int> vecPids = PidsOf(strName);
    return std::find(vecPids.begin(), vecPids.end(), nPid) != vecPids.end();
}

}  // namespace

std::string GetDumpPostfix()
{
    return "-Error.core";
}

bool GenerateBacktraceByEuStack(int nPid, const std::string& strToolPath, std::string& strOut)
{
    const std::vector<std::string> vecArgs{"-p", orv::CStringUtil::IntToString(nPid, nullptr, 10)};
    orv::CFileCom tool(strToolPath);
    if (!tool.exists()) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_TRACE, "CheckMsgDeal", __LINE__,
                                             "%s is not exists, do not catch stack trace for it",
                                             strToolPath.c_str());
        strOut = "file not exists: " + strToolPath;
        return false;
    }
    const int nFlags = tool.GetPermissions();
    if ((nFlags & kExecutableFlag) == 0) {
        tool.SetPermissions(nFlags | kExecutableFlag);
    }
    std::string strError;
    if (!orv::GetProcessUtil()->RunProcess(strToolPath, vecArgs, kStackToolLimitMs, strOut, strError, -1, 0, 0,
                                           std::string(), 1, 0)) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_TRACE, "CheckMsgDeal", __LINE__, "exec %s fail, error is %s",
                                             strToolPath.c_str(), strError.c_str());
        strOut = "get stack trace fail, error is " + strError;
        return false;
    }
    orv::CLogMessage::GetInstance()->WriteLogMessage(strOut, orv::ORV_LOG_TRACE);
    return true;
}

int CCheckMsgDeal::GetPid(const std::string&, const std::string&, const std::string&, const std::string&,
                          std::string& strResult)
{
    strResult = orv::CStringUtil::IntToString(orv::GetProcessUtil()->GetCurrentPid(), nullptr, 10);
    return 1;
}

int CCheckMsgDeal::OnCmdKill(const std::string& strViewType, const std::string&, const std::string&,
                             const std::string&, std::string& strResult)
{
    if (!IsAgentProc(m_listAgentProc, strViewType)) {
        strResult = "Not Valid ProcName";
        return 0;
    }
    orv::GetProcessUtil()->KillProcByName(strViewType, false);
    return 1;
}

int CCheckMsgDeal::OnCmdDump(const std::string& strViewType, const std::string&, const std::string&,
                             const std::string&, std::string& strResult)
{
    const std::string& strName = strViewType;
    if (!IsAgentProc(m_listAgentProc, strName)) {
        strResult = "Not Valid ProcName";
        return 0;
    }
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_INFO, "CheckMsgDeal", __LINE__, "begin to dump for %s",
                                         strName.c_str());
    const std::string strAppDir = orv::CToolUtil::GetApplicationDirPath();
    const std::string strDumpPath = strAppDir + "/" + strName + GetDumpPostfix();

    bool bDumped = false;
    if (strName == kMainDaemon) {
        bDumped = orv::CAppError::CreateErrorDump(strDumpPath, -1);
    } else {
        const std::vector<int> vecPids = PidsOf(strName);
        if (vecPids.empty()) {
            strResult = "there is no " + strName;
            return 0;
        }
        if (vecPids.size() > 1) {
            strResult = "there is more than 1 " + strName;
        }
        const int nPid = vecPids.front();
        const std::string strToolPath = strAppDir + "/" + kStackTool;
        if (orv::CFileUtil::IsFile(strToolPath)) {
            GenerateBacktraceByEuStack(nPid, strToolPath, strResult);
        } else {
            strResult = "eu-stack is not exists";
        }
        bDumped = StillNamed(nPid, strName) && kill(nPid, SIGSEGV) == 0;
    }

    if (!bDumped) {
        strResult = "create dump fail for " + strName;
        return 0;
    }
    orv::CSleepUtil::SleepToLimitCpu();
    if (!CReportError::SendDumpFile(strDumpPath, strName)) {
        strResult = "send dump fail for " + strName;
    }
    orv::CSleepUtil::SleepToLimitCpu();
    orv::CFileUtil::RemoveFile(strDumpPath);
    return 1;
}

int CCheckMsgDeal::OnCmdStop(const std::string& strViewType, const std::string&, const std::string&,
                             const std::string&, std::string&)
{
    if (strViewType.empty() || orv::CStringUtil::stringEqual(strViewType, "1", false)) {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_INFO, "CheckMsgDeal", __LINE__, "%s",
                                             "Quorlan will stop by cmd...");
        orv::CToolUtil::msleep(kStopDelayMs);
        orv::CToolUtil::Terminate();
    }
    return 0;
}

int CCheckMsgDeal::OnCmdThreadsInfo(const std::string&, const std::string&, const std::string&,
                                    const std::string&, std::string& strResult)
{
    strResult = CThreadInfoUtil::GetThreadsInfo();
    return 1;
}

const std::vector<_stCmdRow> kAgentProcRows = {
    {"getpid", &CCheckMsgDeal::GetPid},
    {"stop", &CCheckMsgDeal::OnCmdStop},
    {"threads_info", &CCheckMsgDeal::OnCmdThreadsInfo},
    {"kill", &CCheckMsgDeal::OnCmdKill},
    {"dump", &CCheckMsgDeal::OnCmdDump},
};
