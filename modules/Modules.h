// The agent's sub-modules: where each lives, what its drovi_config.ini says, whether it is
// installed and running; starting, stopping and keeping protected ones alive; installing
// them from packages (one pipeline, InstallPackage) and removing them.
//
// CModules keeps no state: every answer is read afresh from the module directories and the
// process table. The configuration files are the only shared state, and the one writer
// (SetProtectModule) replaces them whole. One lock keeps the protection pass on the timer
// thread from restarting a module while a command on the delivery thread installs,
// removes or starts that module (HoldChanges).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/orv/Process.h"

// One sub-module as its configuration file describes it.
struct _stSubModuleInfo {
    int32_t nRunState = 0;        // 1: a process named by strStartModName was alive when read
    std::string strModType;       // "modtype"; "ret": runs to completion, output is the result
    std::string strName;          // module name, the name of its directory
    std::string strVersion;       // "version"
    std::string strStartModName;  // "startmodname": main program file and its process name
    std::string strStartModArgs;  // "startmodargs": words separated by single blanks
    std::string strProtect;       // "protect"; exactly "1" means protected
    std::string strStopAppList;   // "stopapplist": further process names, "|"-separated
    std::string strStopArgs;      // "stopargs": arguments of a run that asks the program to stop
    std::string strDirPath;       // absolute module directory
};

// Where one module's files are. Made only by CModules::PathsOf, which checks the name, and
// taken by every operation on the module: none of them sees the bare name again.
struct _stModulePaths {
    std::string strName;
    std::string strDir;           // the module directory
    std::string strConfig;        // its drovi_config.ini
    std::string strNamedProgram;  // the program named like the module: what "modinst",
                                  // "modremove" and "modexeout" run, and RunModule without
                                  // a configuration
    std::string strStagingRoot;   // beside the module directories, the agent's alone
    std::string strStaging;       // where its package is unpacked before it takes the module's place
    std::string strArchive;       // where its package is fetched to (in the staging root)
};

// What sets one install apart from another: the rest of the pipeline is the same for all.
struct _stInstallPlan {
    int nFetchLimitMs;       // the HTTP service's limit for the package
    bool bFetchTwice;        // a download that failed (not for its size or the disk's room) is tried once more
    unsigned int nSettleMs;  // pause after a good unpack, before the new copy takes the module's place
    bool bKeepOldFiles;      // files of the copy there that the package lacks are kept in the new copy
};

// Where an install stopped. Whatever the step, the module directory holds what it held
// before (and its program runs again if it ran) unless the install is complete.
enum _enInstallStep : int {
    INSTALL_UNPACKED = 0,       // the new copy is in the module's place
    INSTALL_FETCH_FAILED = 1,   // nothing usable arrived
    INSTALL_VERIFY_FAILED = 2,  // the signature did not match
    INSTALL_UNPACK_FAILED = 3,  // the archive could not be unpacked into the staging directory
    INSTALL_REFUSED = 4,        // a directory others may write or own, or no staging directory
    INSTALL_SWAP_FAILED = 5,    // the new copy could not take the module's place
};

// How SetProtectModule changes "protect"; any other value changes nothing. Both enumerations
// have int underneath so that every value an int holds is one of theirs: without it the
// values past the enumerators' bits would not be.
enum _enProtectMode : int {
    PROTECT_OFF = 0,      // "protect" = "0"
    PROTECT_ON = 1,       // "protect" = "1"
    PROTECT_BACKUP = 2,   // a non-empty "protect" moves to "backupprotect"
    PROTECT_RESTORE = 3,  // a non-empty "backupprotect" moves back to "protect"
};

// What an install does when the module is already there; any other value installs over it,
// keeping the files of the installed copy that the package lacks.
enum _enInstallMode : int {
    INSTALL_REPLACE = 0,    // the installed copy is replaced whole
    INSTALL_IF_ABSENT = 1,  // nothing is installed and the install fails
};

// What reading a file of a module directory came to.
enum _enModuleFileRead {
    MODULE_FILE_READ,     // read whole
    MODULE_FILE_ABSENT,   // there is no such file (or no module directory)
    MODULE_FILE_REFUSED,  // refused by the trusted-path rule, or unreadable
};

class CModules {
public:
    CModules() = delete;

    // Registry.

    // The paths of the module `name`: the one place a module name is checked. False, logged,
    // when it is not one plain path component (anything else would be the agent directory,
    // one above it, or somewhere else entirely), or names the directory holding the agent's
    // own programs or the install staging directory.
    static bool PathsOf(const std::string& name, _stModulePaths& paths);

    // Fills `info` from the module's configuration and the process table; on false `info`
    // is left as it was.
    static bool GetModuleInfo(const _stModulePaths& paths, _stSubModuleInfo& info);
    // Module directory + "/" + "startmodname", or empty when the module cannot be read.
    static std::string GetModuleExePath(const _stModulePaths& paths);
    // The "modtype" value, or empty when the module cannot be read.
    static std::string GetModuleExeType(const _stModulePaths& paths);
    // The module directory is there and its configuration file loads.
    static bool IsModuleExist(const _stModulePaths& paths);
    // A process named by the module's "startmodname" is alive.
    static bool IsModuleRunning(const _stModulePaths& paths);
    // Every readable module of the agent directory, by name.
    static std::map<std::string, _stSubModuleInfo> GetSubModuleInfoMap();

    // Running and protection.

    // Starts the module's main program unless it is alive. A non-empty `args` replaces
    // "startmodargs". A "ret" module is run to completion and its non-empty output replaces
    // `output`. A module without configuration runs the program named like the module.
    static bool RunModule(const _stModulePaths& paths, const std::string& args, std::string& output);
    // Asks the module to stop ("stopargs"), then kills its processes by name.
    static bool StopModule(const _stModulePaths& paths);
    // One protection pass: restarts every protected module whose main process is not alive.
    static void KeepModuleRunning();
    // Called on every timer event; runs a protection pass at most once per 360000 clock units.
    static void CheckProtectModule();
    // Changes the module's protection: drovi_config.ini is read and replaced only as a regular
    // file (never through a link) of the module directory opened by the trusted-path rule;
    // false, logged, when the directory or the file is refused, cannot be read or written back.
    static bool SetProtectModule(const _stModulePaths& paths, _enProtectMode mode);

    // Install and removal.

    // Fetches the package "modules/<name>[-<version>].zip" below the download base URL,
    // verifies its signature and puts it in the module's place (InstallPackage). True when
    // the new copy is in place; on false the module is as it was.
    static bool InstallModule(const _stModulePaths& paths, const std::string& version, _enInstallMode mode);
    // The address of the package of the module (and `version`, when not empty).
    static std::string GetPackageUrl(const _stModulePaths& paths, const std::string& version);
    // The install pipeline every install goes through: the package at `url` is fetched fresh
    // into the staging root, its signature (naming the module and `version`) checked on the
    // open file, the same open file unpacked into the staging directory; only then is the
    // installed copy stopped and the new one swapped into its place in one rename, and the
    // old one removed. An install cut short at any point, the process killed included,
    // leaves the module directory as it was or the new copy whole.
    static _enInstallStep InstallPackage(const _stModulePaths& paths, const std::string& url,
                                         const std::string& version, const _stInstallPlan& plan);
    // Stops the module and removes its directory; true when no module directory is left.
    // Always written CModules::RemoveModule: the library exports a RemoveModule of its own.
    static bool RemoveModule(const _stModulePaths& paths);
    // RemoveModule once for each entry of `vecPausesMs` until it succeeds, pausing that
    // many milliseconds after each attempt that fails (0: no pause).
    static bool RemoveModuleRetrying(const _stModulePaths& paths, const std::vector<unsigned int>& vecPausesMs);

    // Whether `path`, all links resolved, is a file below the directory `dir` (resolved too):
    // a module's program is started and chmod-ed only then. False with a level-2 line.
    static bool IsInModuleDir(const std::string& dir, const std::string& path);
    // Reads the file `pszName` of the module directory, both opened by the trusted-path rule
    // and read from the descriptor checked, at most `nLimit` bytes; a refusal is logged at
    // level 2.
    static _enModuleFileRead ReadModuleFile(const _stModulePaths& paths, const char* pszName,
                                            unsigned long long nLimit, std::string& strData);
    // Holds the module's program `strProgram` (a name below the module directory) as it was
    // checked, to be chmod-ed and run from what was checked: it resolves inside the module
    // directory, and the directory and the program pass the trusted-path rule. False, with a
    // level-2 line, otherwise.
    static bool OpenProgram(const _stModulePaths& paths, const std::string& strProgram, orv::CCheckedProgram& program);
    // Makes the checked program owner-only (0700) before it is run, on its descriptor; a
    // failure is logged with `path`, not fatal.
    static void MakeOwnerOnly(const orv::CCheckedProgram& program, const std::string& path);

    // Held while a module's files or processes change: a protection pass checks and
    // restarts a module only under it, so it never restarts one between the stop and the
    // removal of its directory, or between the stop and the swap of an install; RunModule checks and
    // starts under it, so a command and a pass never both start a module. Recursive: an
    // install holds it around a stop and a start that take it again.
    static std::unique_lock<std::recursive_mutex> HoldChanges();
};
