// The command dispatcher: the command table, the agent process list, and the command
// handlers themselves (one source file per command family under check/commands/).
//
// Every handler takes view_type, view_object, view_param and cmd_idx and fills `result`
// (empty on entry). It returns -1 for no response at all, 0 for failure, anything else for
// success; an empty result is answered as "done".
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "check/JsonHelper.h"
#include "host/Singleton.h"

class CCheckMsgDeal;
typedef int (CCheckMsgDeal::*CmdHandler)(const std::string& strViewType, const std::string& strViewObject,
                                         const std::string& strViewParam, const std::string& strCmdIdx,
                                         std::string& strResult);

#define TALVEX_CMD_HANDLER(name)                                                                    \
    int name(const std::string& strViewType, const std::string& strViewObject,                     \
             const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)

// The suffix of a dump file's name: "<application dir>/<process name>-Error.core".
std::string GetDumpPostfix();
// Runs the stack-trace tool at `strToolPath` on process `nPid` (made executable first if it
// is not) and puts its output, or why there is none, into `strOut`; true with a trace.
bool GenerateBacktraceByEuStack(int nPid, const std::string& strToolPath, std::string& strOut);

class CCheckMsgDeal : public CSingleton<CCheckMsgDeal> {
public:
    CCheckMsgDeal();
    ~CCheckMsgDeal() override = default;

    // Fills the command table (entries that exist are overwritten); true.
    bool Init();
    // Empties the command table.
    void UnInit();
    // Runs the command a parsed "T_MSG_CHECK" document names and sends its answer.
    void OnMsg(const Document& doc);

    const std::list<std::string>& GetAgentProcList() const { return m_listAgentProc; }
    const std::map<std::string, CmdHandler>& GetCmdTable() const { return m_mapCmdHandler; }
    // Test seam: keeps only the named commands in the table, so that a fuzzer or a stress
    // test can drive OnMsg without reaching commands that act on the machine.
    void RetainCommands(const std::set<std::string>& setNames);

    // File view, existence and digest.
    TALVEX_CMD_HANDLER(OnCmdView);
    TALVEX_CMD_HANDLER(OnCmdExist);
    TALVEX_CMD_HANDLER(OnCmdMd5);
    bool OnViewDir(const std::string& strPath, std::string& strResult);
    bool OnViewContent(const std::string& strPath, std::string& strResult);

    // File upload and download.
    TALVEX_CMD_HANDLER(OnCmdGetFile);
    TALVEX_CMD_HANDLER(OnCmdDownFile);

    // Shell-command diagnostics.
    TALVEX_CMD_HANDLER(OnCmdIfconfig);
    TALVEX_CMD_HANDLER(OnCmdNetstat);
    TALVEX_CMD_HANDLER(OnCmdLs);
    TALVEX_CMD_HANDLER(OnCmdLast);
    TALVEX_CMD_HANDLER(OnCmdLsmod);
    TALVEX_CMD_HANDLER(OnCmdDockerPs);
    TALVEX_CMD_HANDLER(OnCmdPs);
    TALVEX_CMD_HANDLER(OnCmdLocale);
    TALVEX_CMD_HANDLER(OnCmdFd);
    TALVEX_CMD_HANDLER(OnCmdDpkg);
    TALVEX_CMD_HANDLER(OnCmdRpm);
    TALVEX_CMD_HANDLER(OnCmdDf);
    TALVEX_CMD_HANDLER(OnCmdLsattr);
    TALVEX_CMD_HANDLER(OnCmdDmesg);
    TALVEX_CMD_HANDLER(OnCmdTop);

    // Process list from /proc.
    TALVEX_CMD_HANDLER(OnCmdSimplePs);

    // Configuration sync, update check and trace clearing.
    TALVEX_CMD_HANDLER(OnCmdSyncConf);
    TALVEX_CMD_HANDLER(OnCmdCheckUpdate);
    TALVEX_CMD_HANDLER(OnCmdClearTrace);

    // Agent uninstall; answers with "T_MSG_UNINSTALL_RSP" messages itself and returns -1.
    TALVEX_CMD_HANDLER(OnCmdUninstall);

    // Process control and diagnostic dumps.
    TALVEX_CMD_HANDLER(GetPid);
    TALVEX_CMD_HANDLER(OnCmdKill);
    TALVEX_CMD_HANDLER(OnCmdDump);
    TALVEX_CMD_HANDLER(OnCmdStop);
    TALVEX_CMD_HANDLER(OnCmdThreadsInfo);

    // Module commands.
    TALVEX_CMD_HANDLER(OnCmdModInst);
    TALVEX_CMD_HANDLER(OnCmdModRemove);
    TALVEX_CMD_HANDLER(OnCmdModExeout);
    TALVEX_CMD_HANDLER(OnCmdModInstEx);
    TALVEX_CMD_HANDLER(OnCmdModRemoveEx);
    TALVEX_CMD_HANDLER(OnCmdModExeoutEx);

private:
    std::map<std::string, CmdHandler> m_mapCmdHandler;
    std::list<std::string> m_listAgentProc;
};
