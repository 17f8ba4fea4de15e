// talvex-ctl's arguments and what follows from them: the settings file, the operator's key
// and name, and where the pinned machine keys are kept.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/Ed25519Key.h"

namespace talvexctl {

const int kExitUsage = 2;

struct _stCtlOptions {
    std::string strUrl;
    std::string strSettingsFile;
    std::string strTo = "all";
    double dWaitSeconds = 10;
    std::string strKeyFile;        // --key; empty: operator_key
    std::string strOperator;       // --operator; empty: operator_name, then the key's file name
    std::string strKnownMachines;  // --known-machines; empty: the default below
    std::string strPinFile;        // trust --key-file
    bool bYes = false;
    bool bHelp = false;
    std::string strSubcommand;
    std::vector<std::string> vecArgs;    // the subcommand's own arguments
    hostagent::_stHostSettings settings;  // from --settings, when given
};

// Fills `options` from the command line and reads the settings file; false (reported) on a
// bad argument or an unreadable settings file.
bool ParseCtlArgs(int argc, char** argv, _stCtlOptions& options);
void PrintUsage(FILE* pTo);
void PrintHelp();

enum _enOperatorKey { OPERATOR_NO_KEY, OPERATOR_LOADED, OPERATOR_UNUSABLE };

// The operator's key and name from --key / operator_key and --operator / operator_name.
// OPERATOR_NO_KEY when none is configured (lab mode); OPERATOR_UNUSABLE, reported, when the
// key cannot sign or the name cannot stand in an envelope.
_enOperatorKey LoadOperator(const _stCtlOptions& options, talvexhost::CEd25519Key& key, std::string& strName);

// --known-machines, or ~/.config/talvex/known_machines; empty (reported) without a home.
std::string KnownMachinesPath(const _stCtlOptions& options);

}  // namespace talvexctl
