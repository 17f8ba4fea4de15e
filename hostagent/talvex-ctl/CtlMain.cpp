// talvex-ctl: the operator's side of the fleet transport. Its subcommands, one file each:
// check (one check to the named machines or to all, and their answers), keygen (an operator
// key pair), trust (pins a machine's key) and verify-upload (checks received uploads).
#include <cstdio>
#include <string>

#include "hostagent/talvex-ctl/Subcommands.h"
#include "hostagent/talvex-host/Report.h"

using namespace talvexctl;

namespace {

struct _stSubcommand {
    const char* pszName;
    int (*pfnRun)(const _stCtlOptions&);
    size_t nMinArgs;
    size_t nMaxArgs;
    bool bNeedsBroker;
};

const _stSubcommand kSubcommands[] = {
    {"check", RunCheck, 1, 4, true},
    {"keygen", RunKeygen, 1, 1, false},
    {"trust", RunTrust, 1, 1, false},
    {"verify-upload", RunVerifyUpload, 1, 1, false},
};

}  // namespace

int main(int argc, char** argv)
{
    talvexhost::SetProgramName("talvex-ctl");
    _stCtlOptions options;
    if (!ParseCtlArgs(argc, argv, options)) {
        return kExitUsage;
    }
    if (options.bHelp) {
        PrintHelp();
        return 0;
    }
    for (const _stSubcommand& sub : kSubcommands) {
        if (options.strSubcommand != sub.pszName) {
            continue;
        }
        if (options.vecArgs.size() < sub.nMinArgs || options.vecArgs.size() > sub.nMaxArgs ||
            (sub.bNeedsBroker && options.strUrl.empty())) {
            PrintUsage(stderr);
            return kExitUsage;
        }
        return sub.pfnRun(options);
    }
    talvexhost::Report("unknown subcommand \"" + options.strSubcommand + "\" (see --help)");
    return kExitUsage;
}
