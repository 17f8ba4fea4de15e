// The programs' own location and the defaults that follow from it.
#include "hostagent/fleetlib/Location.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace talvexhost {

namespace {

// Like the settings, the installed program's state has a fixed place.
const char* const kInstalledSandbox = "/var/lib/talvex/sandbox";

std::string RealPath(const std::string& strPath)
{
    char szReal[PATH_MAX];
    return realpath(strPath.c_str(), szReal) == nullptr ? std::string() : std::string(szReal);
}

// BASE/REL with REL's leading ".." taken off BASE, so that messages name the real place.
std::string Below(const std::string& strBase, std::string strRel)
{
    std::string strOut = strBase;
    while (strRel.compare(0, 3, "../") == 0 && strOut.find_last_of('/') != std::string::npos) {
        strOut.erase(strOut.find_last_of('/'));
        strRel.erase(0, 3);
    }
    return strOut + "/" + strRel;
}

std::string OwnDirectory()
{
    const std::string strExe = RealPath("/proc/self/exe");
    const size_t nSlash = strExe.find_last_of('/');
    return nSlash == std::string::npos ? std::string() : strExe.substr(0, nSlash);
}

_stProgramDefaults WorkOutDefaults()
{
    _stProgramDefaults defaults;
    const std::string strOwnDir = OwnDirectory();
    const std::string strBuildDir = RealPath(TALVEX_BUILD_TREE);
    if (!strOwnDir.empty() && strOwnDir == strBuildDir) {
        defaults.bBuildTree = true;
        defaults.strLibrary = strBuildDir + "/libTalvex.so";
        defaults.strSandbox = strBuildDir + "/sandbox";
        defaults.strCommandsDoc = std::string(TALVEX_SOURCE_TREE) + "/docs/commands.md";
        return defaults;
    }
    // An unreadable /proc/self/exe leaves relative paths, which fail to load with the hint.
    const std::string strBase = strOwnDir.empty() ? std::string(".") : strOwnDir;
    defaults.strLibrary = Below(strBase, TALVEX_MODULE_FROM_BINDIR "/libTalvex.so");
    defaults.strSandbox = kInstalledSandbox;
    defaults.strCommandsDoc = Below(strBase, TALVEX_DOC_FROM_BINDIR "/commands.md");
    if (access(kInstalledSettingsFile, F_OK) == 0) {
        defaults.strSettingsFile = kInstalledSettingsFile;
    }
    return defaults;
}

}  // namespace

const _stProgramDefaults& ProgramDefaults()
{
    static const _stProgramDefaults defaults = WorkOutDefaults();
    return defaults;
}

void PrintVersion(const char* pszProgram)
{
    printf("%s %s\n", pszProgram, TALVEX_VERSION);
}

}  // namespace talvexhost
