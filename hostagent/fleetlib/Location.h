// Where the programs' defaults come from. A program that runs from the build directory it was
// built in uses that build tree (the module beside it, the sandbox in it, the docs in the
// source tree); anywhere else it is an installed copy and finds everything relative to its
// own location, so that a package or a moved tree never reaches back into the build machine.
#pragma once

#include <string>

namespace talvexhost {

// The settings file the installation lays out, whatever the prefix.
constexpr const char* kInstalledSettingsFile = "/etc/talvex/host.ini";

struct _stProgramDefaults {
    bool bBuildTree = false;
    std::string strLibrary;       // the module to load
    std::string strSandbox;       // the sandbox used when no --app-dir is given
    std::string strSettingsFile;  // read when present and no --settings is given; empty: none
    std::string strCommandsDoc;   // the command reference
};

// Worked out once from /proc/self/exe.
const _stProgramDefaults& ProgramDefaults();

// Prints "PROGRAM VERSION" on standard output.
void PrintVersion(const char* pszProgram);

}  // namespace talvexhost
