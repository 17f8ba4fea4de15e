// What talvex-ctl's subcommands share: the options given before the subcommand's word, and
// the row by which main() finds a subcommand. A subcommand is a file of its own with one
// run function; its row in CtlMain.cpp's table makes its word known.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace talvexctl {

const int kExitUsage = 2;

struct _stCtlOptions {
    std::string strUrl;
    std::string strSettingsFile;
    std::string strTo = "all";
    double dWaitSeconds = 10;
};

// Runs a subcommand with the options and the arguments after its word; returns the exit
// status.
typedef int (*PfnSubcommand)(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

struct _stSubcommand {
    const char* pszWord;
    PfnSubcommand pfnRun;
};

// The usage lines, for a subcommand refusing its arguments.
void PrintUsage(FILE* pFile);

// check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]: one check to the machines of --to.
int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

// sign-package KEY ZIP NAME [VERSION]: writes ZIP.sig, the raw Ed25519 signature, by the
// private key in the PEM file KEY, of the line that names the package as the hosts check it
// (module NAME, VERSION, empty when not given, and ZIP's SHA-256). The options are not used.
// 0 once ZIP.sig is written, 1 when it cannot be, 2 on a usage error.
int RunSignPackage(const _stCtlOptions& options, const std::vector<std::string>& vecArgs);

}  // namespace talvexctl
