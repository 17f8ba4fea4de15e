// talvex-ctl: the operator's side of the fleet transport. It publishes one check to the named
// machines, or to all, through the broker that their talvex-host --mqtt programs use, and
// prints one JSON line per answer on standard output:
//   {"machine": ID, "type": ..., "body": ...}   ("body_b64" when the bytes are not UTF-8)
// with a summary line on standard error. Exit 0 when every named machine answered (with
// --to all: when any did), 1 otherwise, 2 on a usage or setup error.
//
// Each subcommand lives in a file of its own; the table below gives main() its word.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-host/CommandLine.h"
#include "hostagent/talvex-host/Location.h"
#include "hostagent/talvex-host/Report.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const double kMaxWaitSeconds = 86400;

const _stSubcommand kSubcommands[] = {
    {"check", RunCheck},
    {"sign-package", RunSignPackage},
};

const char kUsage[] =
    "Usage: talvex-ctl --mqtt URL [--settings FILE] [--to all|ID[,ID...]] [--wait SECONDS]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
    "       talvex-ctl sign-package KEY ZIP NAME [VERSION]\n";

void PrintHelp()
{
    fputs(kUsage, stdout);
    fputs("\n"
          "Publishes one T_MSG_CHECK (missing fields \"1\") on talvex/ID/in/T_MSG_CHECK for each\n"
          "named machine, or once on talvex/all/in/T_MSG_CHECK, and prints each answer as\n"
          "  {\"machine\": ID, \"type\": ..., \"body\": ...}\n"
          "(\"body_b64\" when the bytes are not UTF-8) until every named machine answered or the\n"
          "wait ran out, then a summary on standard error. Exit 0 when every named machine\n"
          "answered (with --to all: when any did), 1 otherwise, 2 on a usage or setup error.\n"
          "\n"
          "sign-package writes ZIP.sig, the signature by the Ed25519 private key in the PEM\n"
          "file KEY that the hosts check before they install ZIP as module NAME, VERSION (none\n"
          "when not given). Exit 0 when it is written, 1 when it cannot be, 2 on a usage error.\n"
          "\n"
          "  --mqtt URL        the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]\n"
          "  --settings FILE   talvex-host's settings file; the mqtt_* keys are used\n"
          "  --to LIST         all (default) or machine ids separated by commas\n"
          "  --wait SECONDS    how long to wait for answers (default 10)\n"
          "  --help            this text\n"
          "  --version         the program's version\n",
          stdout);
}

bool SetWait(const std::string& strValue, _stCtlOptions& options)
{
    char* pEnd = nullptr;
    options.dWaitSeconds = strtod(strValue.c_str(), &pEnd);
    if (*pEnd != '\0' || !(options.dWaitSeconds > 0) || options.dWaitSeconds > kMaxWaitSeconds) {
        Report("--wait needs a number of seconds above 0 and at most 86400");
        return false;
    }
    return true;
}

}  // namespace

void PrintUsage(FILE* pFile)
{
    fputs(kUsage, pFile);
}

}  // namespace talvexctl

using namespace talvexctl;

int main(int argc, char** argv)
{
    SetProgramName("talvex-ctl");
    _stCtlOptions options;
    const std::vector<_stFlag> vecFlags = {
        TextFlag("--mqtt", options.strUrl),
        TextFlag("--settings", options.strSettingsFile),
        TextFlag("--to", options.strTo),
        {"--wait", true, [&options](const std::string& strValue) { return SetWait(strValue, options); }},
    };
    std::vector<std::string> vecWords;
    for (const _stSubcommand& sub : kSubcommands) {
        vecWords.push_back(sub.pszWord);
    }
    _stCommandLine line;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), vecFlags, vecWords, line)) {
        return kExitUsage;
    }
    if (line.bHelp) {
        PrintHelp();
        return 0;
    }
    if (line.bVersion) {
        PrintVersion("talvex-ctl");
        return 0;
    }
    for (const _stSubcommand& sub : kSubcommands) {
        if (line.strWord == sub.pszWord) {
            return sub.pfnRun(options, line.vecWordArgs);
        }
    }
    PrintUsage(stderr);
    return kExitUsage;
}
