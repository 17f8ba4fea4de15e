// talvex-ctl: the operator's side of the fleet transport. "check" publishes one check, signed
// with the operator's key, to the named machines or to all through the broker that their
// talvex-host --mqtt programs use, and prints one JSON line per answer that a pinned machine
// signed for it on standard output:
//   {"machine": ID, "type": ..., "body": ...}   ("body_b64" when the bytes are not UTF-8)
// with a summary line on standard error. "machines" lists the machines' presence, "keygen"
// makes an operator key, "trust" pins a machine's key, "verify-upload" checks the files the
// machines uploaded.
//
// Each subcommand lives in a file of its own; the table below gives main() its word.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostagent/fleetlib/CommandLine.h"
#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/Settings.h"
#include "hostagent/talvex-ctl/Ctl.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const double kMaxWaitSeconds = 86400;

const _stSubcommand kSubcommands[] = {
    {"check", RunCheck, true},
    {"keygen", RunKeygen, false},
    {"machines", RunMachines, true},
    {"sign-package", RunSignPackage, false},
    {"trust", RunTrust, false},  // the key may come from a file instead
    {"verify-upload", RunVerifyUpload, false},
};

const char kUsage[] =
    "Usage: talvex-ctl --mqtt URL [--settings FILE] [--key FILE] [--operator NAME]\n"
    "                  [--known-machines FILE] [--to all|ID[,ID...]] [--wait SECONDS]\n"
    "                  [--connect-timeout SECONDS]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
    "       talvex-ctl --mqtt URL [--known-machines FILE] machines [--json]\n"
    "       talvex-ctl keygen DIR\n"
    "       talvex-ctl sign-package KEY ZIP NAME [VERSION]\n"
    "       talvex-ctl [--mqtt URL] [--connect-timeout SECONDS] [--known-machines FILE]\n"
    "                  trust ID [--key-file FILE] [--yes]\n"
    "       talvex-ctl [--known-machines FILE] verify-upload DIR\n";

void PrintHelp()
{
    fputs(kUsage, stdout);
    fputs("\n"
          "check: publishes one T_MSG_CHECK (missing fields \"1\") on talvex/ID/in/T_MSG_CHECK for\n"
          "each named machine, or once on talvex/all/in/T_MSG_CHECK, signed with the operator's\n"
          "key, and prints each answer that a pinned machine signed for this run as\n"
          "  {\"machine\": ID, \"type\": ..., \"body\": ...}\n"
          "(\"body_b64\" when the bytes are not UTF-8; type T_MSG_CHECK_REFUSED when the machine\n"
          "refused the command) until every named machine answered or the wait ran out, then a\n"
          "summary on standard error that counts every other message on the answer topics.\n"
          "With --to all, the machines waited for are those whose retained talvex/ID/status says\n"
          "they are online (others that answer are printed too). A check still unanswered is\n"
          "sent again to each silent machine, the same bytes, after each reconnect and 1, 2, 4...\n"
          "s after it went out; a host that had it signed answers again, in lab mode it skips\n"
          "the repeat, and neither runs it twice.\n"
          "Each upload a machine announces for the check is a line of its own, with type\n"
          "UPLOAD and the announcement (name, source, size) as its body, verified as answers\n"
          "are. Exit 0 when every named machine answered (with --to all: every online one, or any\n"
          "when none publishes presence) and none refused, 1 otherwise, naming the machines that\n"
          "did not answer; 2 on a usage or setup error or when the broker cannot be\n"
          "reached within --connect-timeout. \"check stop\" (VIEW_TYPE empty or 1) ends the\n"
          "agents without an answer: it is sent, and talvex-ctl exits 0 once the broker took it,\n"
          "without waiting. Without a key the check goes unsigned and answers are printed\n"
          "unverified (lab mode).\n"
          "machines: one line per machine that publishes presence, sorted by id: id, state, since\n"
          "(UTC), version, key fingerprint, and pinned, DIFFERS or unpinned against the known\n"
          "machines file (- for a field not given); --json: one JSON object a line.\n"
          "keygen: writes DIR/operator.key (mode 0600) and DIR/operator.pub; never overwrites.\n"
          "trust: pins machine ID's key in the known machines file, from FILE (PEM, or the line\n"
          "talvex-host --print-machine-key prints) or from the broker's talvex/ID/key after\n"
          "showing its SHA-256 fingerprint and asking (--yes: without asking).\n"
          "verify-upload: checks every file under DIR against its NAME.sig and the pinned keys,\n"
          "one line per file; exit 0 when all are sound.\n"
          "sign-package: writes ZIP.sig, the signature by the Ed25519 private key in the PEM\n"
          "file KEY that the hosts check before they install ZIP as module NAME, VERSION (none\n"
          "when not given). Exit 0 when it is written, 1 when it cannot be, 2 on a usage error.\n"
          "\n"
          "  --mqtt URL             the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]\n"
          "  --settings FILE        talvex-host's settings file; the mqtt_* and operator_* keys\n"
          "                         are used\n"
          "  --key FILE             the operator's private key (overrides operator_key)\n"
          "  --operator NAME        the operator's name in the hosts' policy (overrides\n"
          "                         operator_name; default: the key file's name without .key)\n"
          "  --known-machines FILE  pinned machine keys, \"ID PUBLIC_KEY_BASE64\" a line\n"
          "                         (default: ~/.config/talvex/known_machines)\n"
          "  --to LIST              all (default: every machine online) or machine ids separated\n"
          "                         by commas; an id is 1 to 64 of A-Z a-z 0-9 _ -\n"
          "  --wait SECONDS         how long to wait for answers or a key (default 10)\n"
          "  --connect-timeout SECONDS\n"
          "                         how long the broker may take to accept the connection\n"
          "                         (default 5); then \"cannot reach the broker at URL: REASON\"\n"
          "                         and exit 2\n"
          "  --help                 this text\n"
          "  --version              the program's version\n",
          stdout);
}

// A flag's number of seconds into `dSeconds`.
_stFlag SecondsFlag(const char* pszName, double& dSeconds)
{
    return {pszName, true, [pszName, &dSeconds](const std::string& strValue) {
                char* pEnd = nullptr;
                dSeconds = strtod(strValue.c_str(), &pEnd);
                if (*pEnd != '\0' || !(dSeconds > 0) || dSeconds > kMaxWaitSeconds) {
                    Report(std::string(pszName) + " needs a number of seconds above 0 and at most 86400");
                    return false;
                }
                return true;
            }};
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
        TextFlag("--key", options.strKeyFile),
        TextFlag("--operator", options.strOperator),
        TextFlag("--known-machines", options.strKnownMachines),
        SecondsFlag("--wait", options.dWaitSeconds),
        SecondsFlag("--connect-timeout", options.dConnectTimeout),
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
    if (!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, options.settings)) {
        return kExitUsage;
    }
    for (const _stSubcommand& sub : kSubcommands) {
        if (line.strWord != sub.pszWord) {
            continue;
        }
        if (sub.bNeedsBroker && options.strUrl.empty()) {
            Report(line.strWord + " needs the broker: --mqtt URL");
            return kExitUsage;
        }
        return sub.pfnRun(options, line.vecWordArgs);
    }
    PrintUsage(stderr);
    return kExitUsage;
}
