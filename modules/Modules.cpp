// CModules: the sub-module registry, running, stopping and protection (install and removal
// are in ModuleInstall.cpp).
#include "modules/Modules.h"

#include <SimpleIni.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "host/CheckUtil.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/Process.h"
#include "host/orv/StringUtil.h"
#include "host/orv/TickClock.h"
#include "host/orv/TrustedPath.h"
#include "util/TextUtil.h"

namespace {

const char* const kConfigFile = "drovi_config.ini";
const char* const kSection = "runclient";
// Beside the module directories, owned by the agent alone: packages are fetched and
// unpacked here, so that a module directory only ever holds a whole copy.
const char* const kStagingDirName = ".talvex-staging";

// The protection pass runs when more than this many tick-clock units passed since the last.
const int64_t kProtectInterval = 360000;

#define MODULES_LOG(level, ...) orv::CLogMessage::GetInstance()->log(level, "Modules", __LINE__, __VA_ARGS__)

// Every drovi_config.ini is read the one way: section and key names in any letter case, the
// bytes as they are (no UTF-8 mode), one value per key, no multi-line values.
void SetIniForm(CSimpleIniA& ini)
{
    ini.SetUnicode(false);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
}

bool LoadIni(CSimpleIniA& ini, const std::string& path)
{
    SetIniForm(ini);
    return ini.LoadFile(path.c_str()) >= 0;
}

// The most of a drovi_config.ini that the protection switch reads back to rewrite.
const unsigned long long kConfigLimit = 64ULL << 20;

// The module directory opened by the trusted-path rule, -1 with a level-2 line saying why.
int OpenCheckedDir(const _stModulePaths& paths)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    std::string strWhy;
    const int nDirFd = orv::CTrustedPath::Open(paths.strDir, how, strWhy);
    if (nDirFd < 0) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
    }
    return nDirFd;
}

// The content of the file `pszName` of the checked module directory `nDirFd`, opened by the
// trusted-path rule (with `nFlags` O_NOFOLLOW: never through a link) and read from that
// descriptor; `strWhy` says why not.
_enModuleFileRead ReadChecked(int nDirFd, const _stModulePaths& paths, const char* pszName, int nFlags,
                           unsigned long long nLimit, std::string& strData, std::string& strWhy)
{
    orv::_stTrustedOpen how;
    how.nOpenFlags = O_RDONLY | nFlags;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, paths.strDir, pszName, how, strWhy);
    if (nFd < 0) {
        return errno == ENOENT ? MODULE_FILE_ABSENT : MODULE_FILE_REFUSED;
    }
    const bool bRead = orv::CTrustedPath::ReadAll(nFd, paths.strDir + "/" + pszName, strData, nLimit, strWhy);
    orv::CFileUtil::CloseFd(nFd);
    return bRead ? MODULE_FILE_READ : MODULE_FILE_REFUSED;
}

// The module's drovi_config.ini as a regular file of the checked directory `nDirFd` (never
// through a link); false with a level-2 line saying why.
bool ReadCheckedConfig(int nDirFd, const _stModulePaths& paths, std::string& strData)
{
    std::string strWhy;
    if (ReadChecked(nDirFd, paths, kConfigFile, O_NOFOLLOW, kConfigLimit, strData, strWhy) != MODULE_FILE_READ) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
        return false;
    }
    return true;
}

std::string IniValue(const CSimpleIniA& ini, const char* pszKey)
{
    return ini.GetValue(kSection, pszKey, "");
}

// Written back into the checked directory, over the regular file that was read.
bool SaveIni(const CSimpleIniA& ini, int nDirFd)
{
    std::string strData;
    if (ini.Save(strData, false) < 0) {
        return false;
    }
    return orv::CFileUtil::ReplaceFileAt(nDirFd, kConfigFile, strData);
}

// The program `strProgram` (a name below the module directory) held as it was checked: it
// resolves inside the module directory, and it passes the trusted-path rule below the
// checked module directory `nDirFd`; false, with a level-2 line, otherwise.
bool OpenProgramIn(int nDirFd, const _stModulePaths& paths, const std::string& strProgram,
                   orv::CCheckedProgram& program)
{
    if (!CModules::IsInModuleDir(paths.strDir, paths.strDir + "/" + strProgram)) {
        return false;
    }
    std::string strWhy;
    if (!program.OpenIn(nDirFd, paths.strDir, strProgram, strWhy)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
        return false;
    }
    return true;
}

// A module directory without configuration: the program named like the module is run to
// completion and what it prints is of no interest.
bool RunUnconfigured(const _stModulePaths& paths, int nDirFd)
{
    const std::string& strPath = paths.strNamedProgram;
    if (!orv::CFileUtil::IsFile(strPath)) {
        // The mode change that comes first fails on a missing file, and says so.
        MODULES_LOG(orv::ORV_LOG_INFO, "chmod:[%s] failed E[%d]", strPath.c_str(), ENOENT);
        return false;
    }
    orv::CCheckedProgram program;
    if (!OpenProgramIn(nDirFd, paths, paths.strName, program)) {
        return false;
    }
    CModules::MakeOwnerOnly(program, strPath);
    program.Run(strPath, {}, 10000);
    return true;
}

void KillByName(const std::string& name)
{
    if (!orv::GetProcessUtil()->KillProcByName(name, false)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "KillProcByName Fail : %s", name.c_str());
    }
}

// The module's program `strProgram` as the process table is asked about it: a process is the
// module's only when it runs as the agent's user from a file of the module directory, so a
// user's process named like it is neither taken for it running nor killed for it.
orv::_stModuleProgram ProgramOf(const _stModulePaths& paths, const std::string& strProgram)
{
    return orv::_stModuleProgram{strProgram, paths.strDir};
}

bool ProgramRunning(const _stModulePaths& paths, const std::string& strProgram)
{
    return orv::GetProcessUtil()->IsModuleRunning(ProgramOf(paths, strProgram));
}

bool KillProgram(const _stModulePaths& paths, const std::string& strProgram)
{
    if (orv::GetProcessUtil()->KillModuleProcesses(ProgramOf(paths, strProgram))) {
        return true;
    }
    MODULES_LOG(orv::ORV_LOG_FAILURE, "KillProcByName Fail : %s", strProgram.c_str());
    return false;
}

// The module's drovi_config.ini read from the checked module directory `nDirFd` into `ini`
// (links followed only where they pass the trusted-path rule): MODULE_FILE_ABSENT when there is
// none, MODULE_FILE_REFUSED (logged) when it is refused or does not load.
_enModuleFileRead LoadCheckedIni(int nDirFd, const _stModulePaths& paths, CSimpleIniA& ini)
{
    std::string strData;
    std::string strWhy;
    const _enModuleFileRead read = ReadChecked(nDirFd, paths, kConfigFile, 0, kConfigLimit, strData, strWhy);
    if (read == MODULE_FILE_REFUSED) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
    }
    if (read != MODULE_FILE_READ) {
        return read;
    }
    SetIniForm(ini);
    if (ini.LoadData(strData) < 0) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", paths.strConfig.c_str());
        return MODULE_FILE_REFUSED;
    }
    return MODULE_FILE_READ;
}

// Asks the module to stop: its program, as the configuration read from the checked module
// directory names it, is run with "stopargs" to its end, then given two seconds.
void RunStopArgs(const _stModulePaths& paths)
{
    const int nDirFd = OpenCheckedDir(paths);
    CSimpleIniA ini;
    if (nDirFd < 0 || LoadCheckedIni(nDirFd, paths, ini) != MODULE_FILE_READ) {
        orv::CFileUtil::CloseFd(nDirFd);
        return;
    }
    const std::string strProgram = IniValue(ini, "startmodname");
    const std::string strStopArgs = IniValue(ini, "stopargs");
    orv::CCheckedProgram program;
    if (!strStopArgs.empty() && !IsPlainName(strProgram)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "startmodname is not a file of the module directory : %s",
                    strProgram.c_str());
    } else if (!strStopArgs.empty() && OpenProgramIn(nDirFd, paths, strProgram, program)) {
        program.Run(paths.strDir + "/" + strProgram, orv::CStringUtil::stringSplit(strStopArgs, " ", false), 5000);
        orv::CToolUtil::sleep(2);
    }
    orv::CFileUtil::CloseFd(nDirFd);
}

// What every module's paths derive from, found once for a name or for a whole listing: the
// protection pass lists every module each minute, and finding these again per module was
// most of its work.
struct _stAgentPlaces {
    std::string strAgent;        // the agent directory, absolute and normalised
    std::string strApp;          // the application directory, likewise
    std::string strStagingRoot;  // the install staging directory of the agent directory
};

std::string JoinName(const std::string& strDir, const std::string& name)
{
    return strDir == "/" ? strDir + name : strDir + "/" + name;
}

// The name of a child that GetChildDirPath listed: what follows its last "/". Taken as text,
// as the listing joined it; normalising the path again was a fifth of a protection pass.
std::string ChildName(const std::string& strChild)
{
    return strChild.substr(strChild.rfind('/') + 1);
}

_stAgentPlaces AgentPlaces()
{
    _stAgentPlaces places;
    places.strAgent = orv::CToolUtil::GetAbsolutePath(CCheckUtil::GetDroviDir());
    places.strApp = orv::CFileInfo(orv::CToolUtil::GetApplicationDirPath()).absoluteFilePath();
    places.strStagingRoot = JoinName(places.strAgent, kStagingDirName);
    return places;
}

// The one check of a module name and the one derivation of its paths; `bLog` says whether a
// refusal is logged (not for the agent directory's own children, listed by a pass).
bool MakePaths(const std::string& name, bool bLog, const _stAgentPlaces& places, _stModulePaths& paths)
{
    if (!IsPlainName(name)) {
        if (bLog) {
            MODULES_LOG(orv::ORV_LOG_FAILURE, "module name is not a file name : %s", name.c_str());
        }
        return false;
    }
    // A plain name adds one component to the normalised agent directory: the join is normalised.
    const std::string strDir = JoinName(places.strAgent, name);
    // The agent's own programs live in a directory of the agent directory too: removing or
    // installing over the one that holds the application directory would take the agent
    // itself. Found from the paths, whatever that directory is called.
    const std::string& strApp = places.strApp;
    if (strApp == strDir || strApp.compare(0, strDir.size() + 1, strDir + "/") == 0) {
        if (bLog) {
            MODULES_LOG(orv::ORV_LOG_FAILURE, "module name is the agent's own directory : %s", name.c_str());
        }
        return false;
    }
    if (name == kStagingDirName) {
        if (bLog) {
            MODULES_LOG(orv::ORV_LOG_FAILURE, "module name is the install staging directory : %s", name.c_str());
        }
        return false;
    }
    paths.strName = name;
    paths.strDir = strDir;
    paths.strConfig = strDir + "/" + kConfigFile;
    paths.strNamedProgram = strDir + "/" + name;
    paths.strStagingRoot = places.strStagingRoot;
    paths.strStaging = paths.strStagingRoot + "/" + name;
    paths.strArchive = paths.strStagingRoot + "/" + name + ".zip";
    return true;
}

// The paths of every module-named child directory of the agent directory, in listing order.
std::vector<_stModulePaths> ListedModules()
{
    std::vector<_stModulePaths> vecPaths;
    const _stAgentPlaces places = AgentPlaces();
    for (const std::string& strChild : orv::CDirUtil::GetChildDirPath(places.strAgent)) {
        _stModulePaths paths;
        if (MakePaths(ChildName(strChild), false, places, paths)) {
            vecPaths.push_back(paths);
        }
    }
    return vecPaths;
}

// GetModuleInfo without the look at the process table (the run state is left as it was).
bool ReadModuleInfo(const _stModulePaths& paths, _stSubModuleInfo& info)
{
    const std::string& strDir = paths.strDir;
    if (!orv::CDirUtil::IsDir(strDir)) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("DirLocalFile exists Fail", orv::ORV_LOG_INFO);
        return false;
    }
    const std::string& strCfg = paths.strConfig;
    if (!orv::CFileUtil::IsFile(strCfg)) {
        return false;
    }
    CSimpleIniA ini;
    if (!LoadIni(ini, strCfg)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", strCfg.c_str());
        return false;
    }
    info.strName = paths.strName;
    info.strStartModName = IniValue(ini, "startmodname");
    info.strStartModArgs = IniValue(ini, "startmodargs");
    info.strStopAppList = IniValue(ini, "stopapplist");
    info.strStopArgs = IniValue(ini, "stopargs");
    info.strVersion = IniValue(ini, "version");
    info.strProtect = IniValue(ini, "protect");
    info.strModType = IniValue(ini, "modtype");
    info.strDirPath = strDir;
    return true;
}

// RunModule in the checked module directory `nDirFd`.
bool RunCheckedModule(const _stModulePaths& paths, int nDirFd, const std::string& args, std::string& output)
{
    CSimpleIniA ini;
    switch (LoadCheckedIni(nDirFd, paths, ini)) {
    case MODULE_FILE_READ:
        break;
    case MODULE_FILE_ABSENT:
        return RunUnconfigured(paths, nDirFd);
    case MODULE_FILE_REFUSED:
        return false;
    }
    const std::string strProgram = IniValue(ini, "startmodname");
    const std::string strWords = args.empty() ? IniValue(ini, "startmodargs") : args;
    if (strProgram.empty()) {
        return false;
    }
    if (!IsPlainName(strProgram)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "startmodname is not a file of the module directory : %s", strProgram.c_str());
        return false;
    }
    if (ProgramRunning(paths, strProgram)) {
        MODULES_LOG(orv::ORV_LOG_INFO, "Local Process alive : %s", strProgram.c_str());
        return true;
    }
    const std::string strPath = paths.strDir + "/" + strProgram;
    if (!orv::CFileUtil::IsFile(strPath)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "IsFile Fail : %s", strPath.c_str());
        return false;
    }
    orv::CCheckedProgram program;
    if (!OpenProgramIn(nDirFd, paths, strProgram, program)) {
        return false;
    }
    CModules::MakeOwnerOnly(program, strPath);

    const std::vector<std::string> vecArgs = orv::CStringUtil::stringSplit(strWords, " ", false);
    if (IniValue(ini, "modtype") == "ret") {
        // Whatever the run printed or however it ended, it ran: only its text is the answer.
        std::string strOut = program.Run(strPath, vecArgs, 5000);
        if (!strOut.empty()) {
            output = strOut;
        }
        return true;
    }
    if (program.Start(strPath, vecArgs, nullptr)) {
        return true;
    }
    MODULES_LOG(orv::ORV_LOG_FAILURE, "Start Process Fail : %s", strPath.c_str());
    return false;
}

}  // namespace

bool CModules::PathsOf(const std::string& name, _stModulePaths& paths)
{
    return MakePaths(name, true, AgentPlaces(), paths);
}

bool CModules::GetModuleInfo(const _stModulePaths& paths, _stSubModuleInfo& info)
{
    if (!ReadModuleInfo(paths, info)) {
        return false;
    }
    if (!info.strStartModName.empty()) {
        info.nRunState = ProgramRunning(paths, info.strStartModName) ? 1 : 0;
    }
    return true;
}

std::string CModules::GetModuleExePath(const _stModulePaths& paths)
{
    _stSubModuleInfo info;
    if (!GetModuleInfo(paths, info)) {
        return "";
    }
    return info.strDirPath + "/" + info.strStartModName;
}

std::string CModules::GetModuleExeType(const _stModulePaths& paths)
{
    _stSubModuleInfo info;
    if (!GetModuleInfo(paths, info)) {
        return "";
    }
    return info.strModType;
}

bool CModules::IsModuleExist(const _stModulePaths& paths)
{
    _stSubModuleInfo info;
    return GetModuleInfo(paths, info) && orv::CFileUtil::IsFile(paths.strConfig);
}

bool CModules::IsModuleRunning(const _stModulePaths& paths)
{
    const std::string& strCfg = paths.strConfig;
    CSimpleIniA ini;
    if (!LoadIni(ini, strCfg)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", strCfg.c_str());
        return false;
    }
    const std::string strProgram = IniValue(ini, "startmodname");
    if (strProgram.empty()) {
        return false;
    }
    return ProgramRunning(paths, strProgram);
}

std::map<std::string, _stSubModuleInfo> CModules::GetSubModuleInfoMap()
{
    std::map<std::string, _stSubModuleInfo> mapInfo;
    const _stAgentPlaces places = AgentPlaces();
    for (const std::string& strChild : orv::CDirUtil::GetChildDirPath(places.strAgent)) {
        _stModulePaths paths;
        _stSubModuleInfo info;
        if (MakePaths(ChildName(strChild), false, places, paths) && GetModuleInfo(paths, info)) {
            mapInfo[info.strName] = info;
        }
        orv::CToolUtil::msleep(1);
    }
    return mapInfo;
}

bool CModules::RunModule(const _stModulePaths& paths, const std::string& args, std::string& output)
{
    // Whether the program is alive and its start are one step against a protection pass:
    // a command starting the module just after installing it would otherwise start it as
    // well as the pass.
    std::unique_lock<std::recursive_mutex> lock = HoldChanges();
    const std::string& strDir = paths.strDir;
    if (!orv::CDirUtil::IsDir(strDir)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "DirLocalFile exists Fail : %s", paths.strName.c_str());
        return false;
    }
    // The directory, its configuration and its program are checked and used on descriptors
    // from here on: what the configuration says and what runs are what no other user may
    // change.
    const int nDirFd = OpenCheckedDir(paths);
    if (nDirFd < 0) {
        return false;
    }
    const bool bDone = RunCheckedModule(paths, nDirFd, args, output);
    orv::CFileUtil::CloseFd(nDirFd);
    return bDone;
}

bool CModules::StopModule(const _stModulePaths& paths)
{
    if (!orv::CDirUtil::IsDir(paths.strDir)) {
        return false;
    }
    if (!orv::CFileUtil::IsFile(paths.strConfig)) {
        return ProgramRunning(paths, paths.strName) && KillProgram(paths, paths.strName);
    }

    // After a failed read every field is empty and none of the steps below does anything.
    // Whether the program runs is not asked: the kill finds its processes, if any, in the
    // one walk of the process table it makes anyway.
    _stSubModuleInfo info;
    ReadModuleInfo(paths, info);
    if (!info.strStopArgs.empty()) {
        RunStopArgs(paths);
    }
    if (!info.strStartModName.empty()) {
        KillProgram(paths, info.strStartModName);
    }
    if (!info.strStopAppList.empty()) {
        for (const std::string& strApp : orv::CStringUtil::stringSplit(info.strStopAppList, "|", false)) {
            KillByName(strApp);
        }
    }
    orv::CToolUtil::msleep(300);
    return true;
}

void CModules::KeepModuleRunning()
{
    // One reading of the process table for the whole pass: reading it per module made the
    // pass grow with modules times processes. A module found dead is started by RunModule,
    // which looks again first, so one that came up since the reading is left alone.
    const orv::CProcessSnapshot processes;
    std::string strData;
    for (const _stModulePaths& paths : ListedModules()) {
        const std::string& strCfg = paths.strConfig;
        // Read in one go, whether it is a file told by the read itself: a separate look first
        // and the stream reader's seeks took more system calls than the read. What is read
        // here only says whether to look further; a restart reads it again from the checked
        // directory.
        CSimpleIniA ini;
        SetIniForm(ini);
        if (!orv::CFileUtil::ReadFullFile(strCfg, strData, kConfigLimit)) {
            if (errno == ENOENT || errno == ENOTDIR || errno == EINVAL) {
                continue;  // no configuration file: no module
            }
            MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", strCfg.c_str());
            return;
        }
        if (ini.LoadData(strData) < 0) {
            MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", strCfg.c_str());
            return;
        }
        const std::string strProtect = IniValue(ini, "protect");
        const std::string strProgram = IniValue(ini, "startmodname");
        const std::string strArgs = IniValue(ini, "startmodargs");
        if (strProtect == "1" && !strProgram.empty()) {
            std::unique_lock<std::recursive_mutex> lock = HoldChanges();
            if (!processes.IsModuleRunning(ProgramOf(paths, strProgram))) {
                std::string strScratch;
                RunModule(paths, strArgs, strScratch);
            }
        }
    }
}

void CModules::CheckProtectModule()
{
    orv::CGetTickClock* pClock = CSingleton<orv::CGetTickClock>::GetInstance();
    if (pClock == nullptr) {
        return;
    }
    // Read once per process, at the first timer event: that event never runs a pass.
    static int64_t s_nLastPass = pClock->GetClock();
    if (s_nLastPass == 0) {
        return;
    }
    const int64_t nNow = pClock->GetClock();
    // Subtracted as unsigned so that far-apart readings wrap instead of overflowing; a
    // clock that went backwards gives a negative difference and no pass.
    const int64_t nDiff = static_cast<int64_t>(static_cast<uint64_t>(nNow) - static_cast<uint64_t>(s_nLastPass));
    if (nDiff <= kProtectInterval) {
        return;
    }
    s_nLastPass = nNow;
    KeepModuleRunning();
    orv::CToolUtil::msleep(2000);
}

namespace {

// SetProtectModule in the checked module directory `nDirFd`.
bool RewriteProtection(const _stModulePaths& paths, int nDirFd, _enProtectMode mode)
{
    const std::string& strCfg = paths.strConfig;
    std::string strData;
    CSimpleIniA ini;
    SetIniForm(ini);
    if (!ReadCheckedConfig(nDirFd, paths, strData) || ini.LoadData(strData) < 0) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "load ini file error:%s", strCfg.c_str());
        return false;
    }
    switch (mode) {
    case PROTECT_OFF:
        ini.SetValue(kSection, "protect", "0");
        break;
    case PROTECT_ON:
        ini.SetValue(kSection, "protect", "1");
        break;
    case PROTECT_BACKUP: {
        const std::string strValue = IniValue(ini, "protect");
        if (!strValue.empty()) {
            ini.Delete(kSection, "protect", false);
            ini.SetValue(kSection, "backupprotect", strValue.c_str());
        }
        break;
    }
    case PROTECT_RESTORE: {
        const std::string strValue = IniValue(ini, "backupprotect");
        if (!strValue.empty()) {
            ini.Delete(kSection, "backupprotect", false);
            ini.SetValue(kSection, "protect", strValue.c_str());
        }
        break;
    }
    }
    if (!SaveIni(ini, nDirFd)) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "save ini file error:%s", strCfg.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool CModules::SetProtectModule(const _stModulePaths& paths, _enProtectMode mode)
{
    if (!orv::CDirUtil::IsDir(paths.strDir)) {
        orv::CLogMessage::GetInstance()->WriteLogMessage("DirLocalFile exists Fail", orv::ORV_LOG_INFO);
        return false;
    }
    // The agent rewrites the file as root: only a regular file of a directory that passes the
    // trusted-path rule, read and replaced from that directory's descriptor, so that neither a
    // link to a file of root's nor a directory a user may change gets another file rewritten.
    const int nDirFd = OpenCheckedDir(paths);
    if (nDirFd < 0) {
        return false;
    }
    const bool bDone = RewriteProtection(paths, nDirFd, mode);
    orv::CFileUtil::CloseFd(nDirFd);
    return bDone;
}

std::unique_lock<std::recursive_mutex> CModules::HoldChanges()
{
    static std::recursive_mutex s_mutex;
    return std::unique_lock<std::recursive_mutex>(s_mutex);
}

bool CModules::IsInModuleDir(const std::string& dir, const std::string& path)
{
    // A plain name can still be a link in the package, leading to another module's program;
    // only what it resolves to says whose program it is.
    const std::string strDir = orv::CToolUtil::GetCanonicalPath(dir);
    const std::string strPath = orv::CToolUtil::GetCanonicalPath(path);
    if (!strDir.empty() && strPath.compare(0, strDir.size() + 1, strDir + "/") == 0) {
        return true;
    }
    MODULES_LOG(orv::ORV_LOG_FAILURE, "program does not resolve inside the module directory : %s", path.c_str());
    return false;
}

_enModuleFileRead CModules::ReadModuleFile(const _stModulePaths& paths, const char* pszName,
                                           unsigned long long nLimit, std::string& strData)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_DIR;
    std::string strWhy;
    const int nDirFd = orv::CTrustedPath::Open(paths.strDir, how, strWhy);
    _enModuleFileRead read = nDirFd < 0 && errno == ENOENT ? MODULE_FILE_ABSENT : MODULE_FILE_REFUSED;
    if (nDirFd >= 0) {
        read = ReadChecked(nDirFd, paths, pszName, 0, nLimit, strData, strWhy);
        orv::CFileUtil::CloseFd(nDirFd);
    }
    if (read == MODULE_FILE_REFUSED) {
        MODULES_LOG(orv::ORV_LOG_FAILURE, "%s", strWhy.c_str());
    }
    return read;
}

bool CModules::OpenProgram(const _stModulePaths& paths, const std::string& strProgram, orv::CCheckedProgram& program)
{
    const int nDirFd = OpenCheckedDir(paths);
    if (nDirFd < 0) {
        return false;
    }
    const bool bOpen = OpenProgramIn(nDirFd, paths, strProgram, program);
    orv::CFileUtil::CloseFd(nDirFd);
    return bOpen;
}

void CModules::MakeOwnerOnly(const orv::CCheckedProgram& program, const std::string& path)
{
    if (!program.MakeOwnerOnly()) {
        MODULES_LOG(orv::ORV_LOG_INFO, "chmod:[%s] failed E[%d]", path.c_str(), errno);
    }
}

