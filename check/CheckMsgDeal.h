// The command dispatcher: the command table, the agent process list, and the command
// handlers themselves (one source file per command family under check/commands/, which
// also holds that family's rows of the table).
//
// Every handler takes view_type, view_object, view_param and cmd_idx and fills `result`
// (empty on entry). It returns -1 for no response at all, 0 for failure, anything else for
// success; an empty result is answered as "done".
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check/JsonHelper.h"
#include "host/Singleton.h"
#include "modules/Modules.h"

class CCheckMsgDeal;
typedef int (CCheckMsgDeal::*CmdHandler)(const std::string& strViewType, const std::string& strViewObject,
                                         const std::string& strViewParam, const std::string& strCmdIdx,
                                         std::string& strResult);

#define TALVEX_CMD_HANDLER(name)                                                                    \
    int name(const std::string& strViewType, const std::string& strViewObject,                     \
             const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult)

// A module command's handler: the module's checked paths instead of view_type (and the
// version "<name>-<version>" gave, for NAME_MODULE_VERSION; else empty).
typedef int (CCheckMsgDeal::*ModuleCmdHandler)(const _stModulePaths& paths, const std::string& strVersion,
                                               const std::string& strViewObject, const std::string& strViewParam,
                                               std::string& strResult);

#define TALVEX_MODULE_CMD_HANDLER(name)                                                          \
    int name(const _stModulePaths& paths, const std::string& strVersion, const std::string& strViewObject, \
             const std::string& strViewParam, std::string& strResult)

// What the dispatcher makes of view_type before a row's handler runs. The module commands
// turn the name into a directory: the dispatcher makes its paths (CModules::PathsOf), and
// their handlers never see the name as text.
enum _enNameCheck : int {
    NAME_ANY = 0,             // nothing: pfnHandler reads the field as it needs
    NAME_MODULE = 1,          // a module name: pfnModuleHandler gets its paths
    NAME_MODULE_VERSION = 2,  // the same for the name part of "<name>-<version>"
};

// One command of the table: pfnHandler for NAME_ANY, pfnModuleHandler for the others.
struct _stCmdRow {
    const char* pszName;
    CmdHandler pfnHandler;
    _enNameCheck enNameCheck = NAME_ANY;
    // With a name check: the answer to an empty view_type, and whether it is logged as well.
    const char* pszEmptyAnswer = "";
    bool bLogEmptyAnswer = false;
    ModuleCmdHandler pfnModuleHandler = nullptr;
};

// Each family's rows, defined beside its handlers under check/commands/ and read only
// once the program runs (by Init), never while statics are initialised.
extern const std::vector<_stCmdRow> kFileViewRows;
extern const std::vector<_stCmdRow> kFileTransferRows;
extern const std::vector<_stCmdRow> kModuleCmdRows;
extern const std::vector<_stCmdRow> kAgentConfRows;
extern const std::vector<_stCmdRow> kUninstallRows;
extern const std::vector<_stCmdRow> kAgentProcRows;
extern const std::vector<_stCmdRow> kShellCmdRows;
extern const std::vector<_stCmdRow> kSimplePsRows;

// A module name as "modinstex" reads view_type: "<name>-<version>" when it holds exactly
// one "-", the whole text with no version otherwise.
struct _stModuleVersion {
    std::string strName;
    std::string strVersion;
};
_stModuleVersion SplitModuleVersion(const std::string& strViewType);

// The suffix of a dump file's name: "<application dir>/<process name>-Error.core".
std::string GetDumpPostfix();
// Runs the stack-trace tool at `strToolPath` on process `nPid` (made executable first if it
// is not) and puts its output, or why there is none, into `strOut`; true with a trace.
bool GenerateBacktraceByEuStack(int nPid, const std::string& strToolPath, std::string& strOut);

class CCheckMsgDeal : public CSingleton<CCheckMsgDeal> {
public:
    CCheckMsgDeal();
    ~CCheckMsgDeal() override = default;

    // Fills the command table from CommandRows(); false, with a log line, when a name is
    // listed twice or a row lacks the handler its name check calls.
    bool Init();
    // Makes the table exactly `vecRows`. A name listed twice keeps its first row, a row
    // without the handler its name check calls is left out, and the load is refused: false,
    // with a log line for each.
    bool LoadCommands(const std::vector<_stCmdRow>& vecRows);
    // Every family's rows, in one list: what Init loads.
    static std::vector<_stCmdRow> CommandRows();
    // Empties the command table.
    void UnInit();
    // Runs the command a parsed "T_MSG_CHECK" document names and sends its answer.
    void OnMsg(const Document& doc);

    const std::list<std::string>& GetAgentProcList() const { return m_listAgentProc; }
    const std::map<std::string, _stCmdRow>& GetCmdTable() const { return m_mapCmdRow; }
    // Runs one row as OnMsg does: its name check first, then its handler. The handler
    // contract's return and result.
    int RunCommand(const _stCmdRow& row, const std::string& strViewType, const std::string& strViewObject,
                   const std::string& strViewParam, const std::string& strCmdIdx, std::string& strResult);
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
    TALVEX_MODULE_CMD_HANDLER(OnCmdModInst);
    TALVEX_MODULE_CMD_HANDLER(OnCmdModRemove);
    TALVEX_MODULE_CMD_HANDLER(OnCmdModExeout);
    TALVEX_MODULE_CMD_HANDLER(OnCmdModInstEx);
    TALVEX_MODULE_CMD_HANDLER(OnCmdModRemoveEx);
    TALVEX_MODULE_CMD_HANDLER(OnCmdModExeoutEx);

private:
    std::map<std::string, _stCmdRow> m_mapCmdRow;
    std::list<std::string> m_listAgentProc;
};
