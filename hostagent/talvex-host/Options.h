// The program's arguments and its help text; its settings file is read by LoadSettingsFile
// (fleetlib/Settings.h).
#pragma once

#include <string>
#include <vector>

namespace talvexhost {

struct _stOptions {
    std::string strAppDir;
    std::string strSandbox;  // ParseArgs starts it and the two below at ProgramDefaults()
    std::string strSettingsFile;
    std::string strLogFile;
    bool bLogFileGiven = false;
    bool bVerbose = false;  // -v
    std::string strOutboxDir;
    std::string strLibrary;
    bool bNoModule = false;
    bool bRecordPauses = false;
    std::string strMqttUrl;  // empty: the JSON-lines stream on standard input and output
    bool bHelp = false;
    bool bPrintMachineKey = false;
    bool bVersion = false;
    std::vector<std::string> vecCheckArgs;  // COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]
    bool bOneShot = false;
};

// Fills `options` from the command line; false (reported) on a bad argument.
bool ParseArgs(int argc, char** argv, _stOptions& options);
// Prints the usage, the options and every setting with its default on standard output.
void PrintHelp(const _stOptions& options);

}  // namespace talvexhost
