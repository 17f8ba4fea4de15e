// talvex-ctl: the operator's side of the fleet transport. "check" publishes one check, signed
// with the operator's key, to the named machines, a label's or all through the broker that
// their talvex-host --mqtt programs use, and prints each answer that a pinned machine signed
// for it on standard output (CtlOutput.h: JSON objects, a table or text lines), with a
// summary line on standard error. "machines" lists the machines' presence, "keygen"
// makes an operator key, "trust" pins a machine's key, "verify-upload" checks the files the
// machines uploaded.
//
// Each subcommand lives in a file of its own; the table below gives main() its word. The
// options and the subcommands are tables that the help text, the parser and the bash
// completion are all made from, so that none of them can leave one out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SimpleIni.h>

#include "host/orv/TrustedPath.h"

#include "hostagent/fleetlib/CommandLine.h"
#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/Settings.h"
#include "hostagent/talvex-ctl/Ctl.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// One day, the upper bound of both --wait and --connect-timeout. The subcommands turn these
// seconds into an int of milliseconds, and 86400 * 1000 = 86,400,000 still fits in a 32-bit int; a
// much larger bound would overflow that cast. The message in SecondsFlag spells the number out, so
// the two change together.
const double kMaxWaitSeconds = 86400;

struct _stCtlSubcommand {
    _stSubcommand sub;
    const char* pszOptions;  // its own options, for the completion
};

const _stCtlSubcommand kSubcommands[] = {
    {{"check", RunCheck, true}, ""},
    {{"hunt", RunHunt, false}, "start list status results stop --watch"},  // the broker for start and stop only
    {{"keygen", RunKeygen, false}, ""},
    {{"machines", RunMachines, false}, "--json"},  // the broker unless --db
    {{"sign-package", RunSignPackage, false}, ""},
    {{"trust", RunTrust, false}, "--key-file --yes --all-unpinned"},  // the key may come from a file instead
    {{"verify-upload", RunVerifyUpload, false}, ""},
};

const char kUsage[] =
    "Usage: talvex-ctl [--mqtt URL] [--settings FILE] [--key FILE | --unsigned] [--operator NAME]\n"
    "                  [--known-machines FILE] [--to all|label:NAME|ID,PATTERN...]\n"
    "                  [--wait SECONDS] [--wait-offline] [--connect-timeout SECONDS]\n"
    "                  [--expires DURATION]\n"
    "                  [--format FORMAT] [--dry-run]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
    "       talvex-ctl [--mqtt URL] [--known-machines FILE] [--format FORMAT] machines [--json]\n"
    "       talvex-ctl [--db FILE] [--known-machines FILE] [--format FORMAT] machines\n"
    "       talvex-ctl [--mqtt URL] [--key FILE] [--operator NAME] [--db FILE] [--wait SECONDS]\n"
    "                  hunt start [--to all|label:NAME] [--expires DURATION]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
    "       talvex-ctl [--db FILE] [--format FORMAT] hunt list|status ID [--watch]|results ID\n"
    "       talvex-ctl [--mqtt URL] [--key FILE] [--operator NAME] [--wait SECONDS] hunt stop ID\n"
    "       talvex-ctl keygen DIR\n"
    "       talvex-ctl sign-package KEY ZIP NAME [VERSION]\n"
    "       talvex-ctl [--mqtt URL] [--connect-timeout SECONDS] [--known-machines FILE]\n"
    "                  trust ID [--key-file FILE] [--yes]\n"
    "       talvex-ctl [--mqtt URL] [--known-machines FILE] trust --all-unpinned [--yes]\n"
    "       talvex-ctl [--known-machines FILE] verify-upload DIR\n"
    "       talvex-ctl --bash-completion\n";

const char kDescription[] =
    "\n"
    "check: publishes one T_MSG_CHECK (missing fields \"1\") on talvex/ID/in/T_MSG_CHECK for\n"
    "each machine of --to, or once on talvex/all/in/T_MSG_CHECK to all or a label, signed with\n"
    "the operator's key, and prints each answer that a pinned machine signed for this run\n"
    "(type T_MSG_CHECK_REFUSED when the machine refused the command) until every machine\n"
    "waited for answered or the wait ran out, then a summary on standard error that counts\n"
    "every other message on the answer topics. --format json (the default when standard\n"
    "output is no terminal) prints one JSON object a line: \"machine\", \"type\" and the\n"
    "answer's own fields (cmd_idx, check, check_ret, check_result; a refusal's reason), or\n"
    "\"body\" (\"body_b64\" when its bytes are not UTF-8) when the answer is no JSON object;\n"
    "table (the default at a terminal) aligns machine, return and the first line of the\n"
    "result; text prints each line of the result after \"ID: \".\n"
    "The machines' retained talvex/ID/status is read first, or with --db (or fleetd_db in\n"
    "~/.config/talvex/ctl.ini) the machines the fleet service's database has, for a broker\n"
    "that keeps retained presence per node; a service whose view of the fleet is more than\n"
    "30 s old (stopped, cut off from the broker, behind) is named and the exit is 1. Waited\n"
    "for are: with --to all, the machines online; with label:NAME, those online with the label;\n"
    "with a pattern, the machines online it matches; a machine named by its id, when it is\n"
    "online or pinned. One neither online nor pinned is named at once (\"ID: not in the fleet\n"
    "(no presence) and not pinned\") and not sent to, unless --wait-offline. --dry-run prints\n"
    "the machines it would go to, and why each pinned machine would not, and sends nothing. At\n"
    "a terminal, a line on standard error counts the answered and waiting machines while it\n"
    "waits.\n"
    "A check still unanswered is sent again to each silent machine, the same bytes, after each\n"
    "reconnect and 1, 2, 4... s after it went out; a host that had it signed answers again, in\n"
    "lab mode it skips the repeat, and neither runs it twice.\n"
    "Each upload a machine announces for the check is an answer of its own, with type UPLOAD\n"
    "and the announcement (name, source, size), verified as answers are. Exit 0 when every\n"
    "machine waited for answered (with --to all: every online one, or any when none publishes\n"
    "presence), none refused and none named was unknown, 1 otherwise, naming the machines\n"
    "that did not answer (and that they require signed commands, when their presence says so\n"
    "and the check went unsigned); 2 on a usage or setup error, an unknown command, or when\n"
    "the broker cannot be reached (at once when the connection is refused or the name does\n"
    "not resolve, else after --connect-timeout). When standard output is closed by its reader\n"
    "(| head -1), talvex-ctl ends quietly with 0. \"check stop\" (VIEW_TYPE empty or 1) ends\n"
    "the agents without an answer: it is sent, and talvex-ctl exits 0 once the broker took\n"
    "it. Without a key the check goes unsigned (said before it is sent) and answers are\n"
    "printed unverified (lab mode).\n"
    "machines: one line per machine that publishes presence, sorted by id: id, state, since\n"
    "(UTC), version, key fingerprint, pinned, DIFFERS or unpinned against the known machines\n"
    "file, labels, and whether it runs unsigned commands (- for a field not given); table at a\n"
    "terminal, JSON objects otherwise (--json: --format json). With --db, the fleet as the\n"
    "fleet service's database keeps it (first and last seen, and the messages from each that\n"
    "failed verification), read without the broker.\n"
    "hunt: a check that the fleet service (talvex-fleetd) relays to every machine of --to (all\n"
    "or label:NAME) as it comes online, until it expires (--expires, 7d by default, at most\n"
    "7d: Ns, Nm, Nh or Nd). start signs it (v2, with its expiry) and hands it to the service on\n"
    "talvex/fleetd/hunts, waits for the service to accept or refuse it (with the reason) and\n"
    "prints the hunt's id; stop asks the service, signed, to relay it no more (a machine that\n"
    "has it queued may still run it until it expires). list, status (targeted, online,\n"
    "delivered, answered, refused, waiting; --watch redraws it until every machine answered\n"
    "or refused, or the hunt expired) and results (machine, time, check_ret, check_result;\n"
    "each answer verified against the pinned keys; --format json, csv or table) read the\n"
    "service's database, --db FILE or fleetd_db in ~/.config/talvex/ctl.ini, opened read-only.\n"
    "keygen: writes DIR/operator.key (mode 0600) and DIR/operator.pub; never overwrites.\n"
    "trust: pins machine ID's key in the known machines file, from FILE (PEM, or the line\n"
    "talvex-host --print-machine-key prints) or from the broker's talvex/ID/key after\n"
    "showing its SHA-256 fingerprint and asking (--yes: without asking); --all-unpinned asks\n"
    "so for each machine with presence and a key but none pinned.\n"
    "verify-upload: checks every file under DIR against its NAME.sig and the pinned keys,\n"
    "one line per file; exit 0 when all are sound.\n"
    "sign-package: writes ZIP.sig, the signature by the Ed25519 private key in the PEM\n"
    "file KEY that the hosts check before they install ZIP as module NAME, VERSION (none\n"
    "when not given). Exit 0 when it is written, 1 when it cannot be, 2 on a usage error.\n"
    "Options may come after check, machines and hunt too; a VIEW argument that starts with -- then\n"
    "goes after --.\n"
    "\n";

// One option: how it is parsed, and how --help and the completion show it.
struct _stCtlOption {
    _stFlag flag;
    const char* pszValue;  // the value's name in --help ("FILE", "DIR", "a|b" for a choice); null for a switch
    const char* pszHelp;
};

// A flag's number of seconds into `dSeconds`.
_stFlag SecondsFlag(const char* pszName, double& dSeconds)
{
    // The handler runs later, during parsing, and writes through the reference to the caller's
    // variable. That variable therefore has to outlive the flag, and the name must be a string
    // that stays in place, such as a literal.
    return {pszName, true, [pszName, &dSeconds](const std::string& strValue) {
                char* pEnd = nullptr;
                dSeconds = strtod(strValue.c_str(), &pEnd);
                // \"2.5\" passes, while \"10s\" leaves pEnd on the \"s\" and is refused. An empty
                // value converts nothing and yields 0, so the range test catches it. Writing
                // !(dSeconds > 0) instead of dSeconds <= 0 also refuses \"nan\", which compares
                // false with everything, and \"inf\" fails the upper bound. A refused number has
                // already overwritten the default, so the run must end there.
                if (*pEnd != '\0' || !(dSeconds > 0) || dSeconds > kMaxWaitSeconds) {
                    Report(std::string(pszName) + " needs a number of seconds above 0 and at most 86400");
                    return false;
                }
                return true;
            }};
}

// --expires DURATION into `nMs`: a whole number followed by s, m, h, d or w ("7d"; a bare
// number is seconds), above 0 and at most 365 days.
_stFlag ExpiresFlag(int64_t& nMs)
{
    return {"--expires", true, [&nMs](const std::string& strValue) {
                const struct {
                    char chUnit;
                    int64_t nMs;
                } kUnits[] = {{'s', 1000}, {'m', 60000}, {'h', 3600000}, {'d', 86400000}, {'w', 604800000}};
                const size_t nDigits = strValue.find_first_not_of("0123456789");
                int64_t nUnitMs = nDigits == std::string::npos ? 1000 : 0;
                for (const auto& unit : kUnits) {
                    if (nDigits != std::string::npos && nDigits + 1 == strValue.size() && strValue[nDigits] == unit.chUnit) {
                        nUnitMs = unit.nMs;
                    }
                }
                const std::string strNumber = strValue.substr(0, nDigits);
                const int64_t kMaxMs = 365 * 86400000LL;
                if (nUnitMs == 0 || strNumber.empty() || strNumber.size() > 9 ||
                    std::stoll(strNumber) * nUnitMs > kMaxMs || std::stoll(strNumber) == 0) {
                    Report("--expires needs a whole number of s, m, h, d or w (7d), above 0 and at most 365 days, not \"" +
                           strValue + "\"");
                    return false;
                }
                nMs = std::stoll(strNumber) * nUnitMs;
                return true;
            }};
}

_stFlag FormatFlag(_enFormat& enFormat)
{
    return {"--format", true, [&enFormat](const std::string& strValue) {
                const struct {
                    const char* pszName;
                    _enFormat enFormat;
                } kFormats[] = {{"json", FORMAT_JSON}, {"table", FORMAT_TABLE}, {"text", FORMAT_TEXT}, {"csv", FORMAT_CSV}};
                for (const auto& format : kFormats) {
                    if (strValue == format.pszName) {
                        enFormat = format.enFormat;
                        return true;
                    }
                }
                Report("--format is json, table, text or csv, not \"" + strValue + "\"");
                return false;
            }};
}

std::vector<_stCtlOption> Options(_stCtlOptions& options, bool& bCompletion)
{
    return {
        {TextFlag("--mqtt", options.strUrl), "URL",
         "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; for a\n"
         "cluster URL,URL,... one per node, the next taken when one goes away\n"
         "(default: TALVEX_MQTT, else mqtt_url in ~/.config/talvex/ctl.ini)"},
        {TextFlag("--settings", options.strSettingsFile), "FILE",
         "talvex-host's settings file; the mqtt_* and operator_* keys\nare used"},
        {TextFlag("--key", options.strKeyFile), "FILE",
         "the operator's private key (overrides operator_key; default:\n"
         "~/.config/talvex/operator.key when it exists)"},
        {SwitchFlag("--unsigned", options.bUnsigned), nullptr,
         "send unsigned, for a lab, even with a key named or in\n~/.config/talvex/operator.key"},
        {TextFlag("--operator", options.strOperator), "NAME",
         "the operator's name in the hosts' policy (overrides\n"
         "operator_name; default: the key file's name without .key)"},
        {TextFlag("--known-machines", options.strKnownMachines), "FILE",
         "pinned machine keys, \"ID PUBLIC_KEY_BASE64\" a line (default:\n"
         "~/.config/talvex/known_machines)"},
        {TextFlag("--to", options.strTo), "TARGETS",
         "all (default: every machine online), label:NAME (the\n"
         "machines with that label), or machine ids and shell patterns\n"
         "(web-*) separated by commas; an id is 1 to 64 of\n"
         "A-Z a-z 0-9 _ -"},
        {SecondsFlag("--wait", options.dWaitSeconds), "SECONDS", "how long to wait for answers or a key (default 10)"},
        {ExpiresFlag(options.nExpiresMs), "DURATION",
         "check: sign the command with an expiry this long after now\n"
         "(7d, 12h, 30m, 90s): a host runs it until then, once, even\n"
         "when it comes online later; within its command_max_valid_s\n"
         "(default 7d). Without it a host runs it within its\n"
         "command_max_age_s (default 300 s) of now. hunt start: 7d\n"
         "by default, at most 7d"},
        {SwitchFlag("--wait-offline", options.bWaitOffline), nullptr,
         "send to and wait for machines named by id that are neither\nonline nor pinned"},
        {SecondsFlag("--connect-timeout", options.dConnectTimeout), "SECONDS",
         "how long the broker may take to accept the connection\n"
         "(default 5); then \"cannot reach the broker at URL: REASON\"\n"
         "and exit 2 (at once when refused or the name does not resolve)"},
        {FormatFlag(options.enFormat), "json|table|text|csv",
         "how answers and machines are printed (default: table at a\nterminal, else json); csv for hunt and machines"},
        {SwitchFlag("--dry-run", options.bDryRun), nullptr,
         "check: print the machines it would go to, and why each\npinned one would not; send nothing"},
        {TextFlag("--db", options.strDb), "FILE",
         "check, hunt, machines: the fleet service's database,\n"
         "opened read-only (default for check and hunt: fleetd_db\nin ~/.config/talvex/ctl.ini)"},

        {SwitchFlag("--bash-completion", bCompletion), nullptr, "print the bash completion script and exit"},
    };
}

std::vector<_stFlag> Flags(const std::vector<_stCtlOption>& vecOptions)
{
    std::vector<_stFlag> vecFlags;
    for (const _stCtlOption& option : vecOptions) {
        vecFlags.push_back(option.flag);
    }
    return vecFlags;
}

void PrintHelp(const std::vector<_stCtlOption>& vecOptions)
{
    std::string strText = std::string(kUsage) + kDescription;
    const size_t kColumn = 25;
    std::vector<std::pair<std::string, std::string>> vecLines;
    for (const _stCtlOption& option : vecOptions) {
        vecLines.push_back({std::string(option.flag.pszName) + (option.pszValue ? std::string(" ") + option.pszValue : ""),
                            option.pszHelp});
    }
    vecLines.push_back({"--help", "this text"});
    vecLines.push_back({"--version", "the program's version"});
    for (const auto& line : vecLines) {
        std::string strName = "  " + line.first;
        strText += strName.size() + 1 > kColumn ? strName + "\n" + std::string(kColumn, ' ')
                                                : strName + std::string(kColumn - strName.size(), ' ');
        std::string strHelp = line.second;
        for (size_t nLf = strHelp.find('\n'); nLf != std::string::npos; nLf = strHelp.find('\n', nLf + 1)) {
            strHelp.insert(nLf + 1, kColumn, ' ');
        }
        strText += strHelp + "\n";
    }
    fputs(strText.c_str(), stdout);
}

// The bash completion, from the tables above.
void PrintCompletion(const std::vector<_stCtlOption>& vecOptions)
{
    std::vector<_stFlagValue> vecValues;
    for (const _stCtlOption& option : vecOptions) {
        if (option.pszValue != nullptr) {
            vecValues.push_back({option.flag.pszName, option.pszValue});
        }
    }
    std::vector<_stWordOptions> vecWords;
    for (const _stCtlSubcommand& sub : kSubcommands) {
        vecWords.push_back({sub.sub.pszWord, sub.pszOptions});
    }
    fputs(BashCompletion("talvex-ctl", Flags(vecOptions), vecValues, vecWords).c_str(), stdout);
}

// Options given after the word of check or machines: parsed as before it, up to "--"; what
// is no option (and all after "--") stays the word's. `vecExtra`: the word's own switches.
bool ParseWordOptions(const std::string& strWord, const std::vector<std::string>& vecArgs,
                      const std::vector<_stFlag>& vecFlags, const std::vector<std::string>& vecExtra,
                      std::vector<std::string>& vecRest, bool& bHelp)
{
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        if (strArg == "--") {
            vecRest.insert(vecRest.end(), vecArgs.begin() + static_cast<long>(i) + 1, vecArgs.end());
            return true;
        }
        if (strArg.compare(0, 2, "--") != 0 && strArg != "-h") {
            vecRest.push_back(strArg);
            continue;
        }
        if (std::find(vecExtra.begin(), vecExtra.end(), strArg) != vecExtra.end()) {
            vecRest.push_back(strArg);
            continue;
        }
        if (strArg == "--help" || strArg == "-h") {
            bHelp = true;
            continue;
        }
        const std::string strFlag = strArg.substr(0, strArg.find('='));
        const bool bKnown = std::any_of(vecFlags.begin(), vecFlags.end(),
                                        [&strFlag](const _stFlag& flag) { return strFlag == flag.pszName; });
        if (!bKnown) {
            Report(strWord + ": unknown option \"" + strArg + "\" (see --help; an argument that starts with -- goes "
                   "after --)");
            return false;
        }
        // The flag and its value, when it takes one and it is not given with "=".
        std::vector<std::string> vecOne{strArg};
        const bool bTakesValue = std::find_if(vecFlags.begin(), vecFlags.end(), [&strFlag](const _stFlag& flag) {
                                     return strFlag == flag.pszName;
                                 })->bTakesValue;
        if (bTakesValue && strArg.find('=') == std::string::npos && i + 1 < vecArgs.size()) {
            vecOne.push_back(vecArgs[++i]);
        }
        _stCommandLine line;
        if (!ParseCommandLine(vecOne, vecFlags, {}, line)) {
            return false;
        }
    }
    return true;
}

// ~/.config/talvex/ctl.ini: "mqtt_url = URL", the broker when neither --mqtt nor TALVEX_MQTT
// names one, and "fleetd_db = FILE", the fleet service's database when --db does not. It
// decides where the operator's commands go and whose answers are read, so it is trusted as the
// settings are: only its owner may change it. False (reported) when it is there and cannot be
// used; a URL given already is kept.
bool LoadCtlIni(std::string& strUrl, std::string& strDb)
{
    const std::string strDir = ConfigDir();
    const std::string strPath = strDir + "/ctl.ini";
    struct stat st;
    if (strDir.empty() || (lstat(strPath.c_str(), &st) != 0 && errno == ENOENT)) {
        return true;
    }
    std::string strWhy;
    std::string strText;
    if (!orv::CTrustedPath::ReadFile(strPath, orv::TRUSTED_FILE, strText, 1u << 20, strWhy)) {
        Report("settings refused: " + strWhy);
        return false;
    }
    CSimpleIniA ini(false, false, false);
    if (strText.find('\0') != std::string::npos || ini.LoadData(strText) < 0) {
        Report("cannot read settings " + strPath + ": not an INI file");
        return false;
    }
    CSimpleIniA::TNamesDepend listSections;
    ini.GetAllSections(listSections);
    CSimpleIniA::TNamesDepend listKeys;
    ini.GetAllKeys("", listKeys);
    for (const CSimpleIniA::Entry& section : listSections) {
        if (section.pItem[0] != '\0') {
            Report("settings " + strPath + ": sections are not used, found [" + section.pItem + "]");
            return false;
        }
    }
    for (const CSimpleIniA::Entry& key : listKeys) {
        if (strcmp(key.pItem, "mqtt_url") != 0 && strcmp(key.pItem, "fleetd_db") != 0) {
            Report("settings " + strPath + ": unknown key \"" + key.pItem + "\" (it takes mqtt_url and fleetd_db)");
            return false;
        }
    }
    strUrl = strUrl.empty() ? ini.GetValue("", "mqtt_url", "") : strUrl;
    strDb = ini.GetValue("", "fleetd_db", "");
    return true;
}

}  // namespace

// Outside the unnamed namespace because the subcommands in other files call it when their argument
// count is wrong.
void PrintUsage(FILE* pFile)
{
    fputs(kUsage, pFile);
}

bool BrokerMissing(const _stCtlOptions& options, const std::string& strWord)
{
    if (!options.strUrl.empty()) {
        return false;
    }
    Report(strWord + " needs the broker: --mqtt URL (or TALVEX_MQTT, or mqtt_url in ~/.config/talvex/ctl.ini)");
    return true;
}

}  // namespace talvexctl

using namespace talvexctl;

int main(int argc, char** argv)
{
    SetProgramName("talvex-ctl");
    _stCtlOptions options;
    bool bCompletion = false;
    const std::vector<_stCtlOption> vecOptions = Options(options, bCompletion);
    const std::vector<_stFlag> vecFlags = Flags(vecOptions);
    std::vector<std::string> vecWords;
    for (const _stCtlSubcommand& sub : kSubcommands) {
        vecWords.push_back(sub.sub.pszWord);
    }
    _stCommandLine line;
    const std::vector<std::string> vecArgs(argv + 1, argv + argc);
    // The first word that is neither an option nor an option's value is the command.
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        if (std::find(vecWords.begin(), vecWords.end(), strArg) != vecWords.end()) {
            break;
        }
        if (strArg.compare(0, 1, "-") != 0) {
            Report("unknown command \"" + strArg + "\"; the commands are check, hunt, keygen, machines, "
                   "sign-package, trust and verify-upload (see --help)");
            return kExitUsage;
        }
        i += std::any_of(vecFlags.begin(), vecFlags.end(), [&strArg](const _stFlag& flag) {
            return flag.bTakesValue && strArg == flag.pszName;
        }) ? 1 : 0;
    }
    if (!ParseCommandLine(vecArgs, vecFlags, vecWords, line)) {
        return kExitUsage;
    }
    std::vector<std::string> vecWordArgs = line.vecWordArgs;
    if (line.strWord == "check" || line.strWord == "machines" || line.strWord == "hunt") {
        vecWordArgs.clear();
        const std::vector<std::string> vecExtra = line.strWord == "machines" ? std::vector<std::string>{"--json"}
                                                  : line.strWord == "hunt"   ? std::vector<std::string>{"--watch"}
                                                                             : std::vector<std::string>{};
        if (!ParseWordOptions(line.strWord, line.vecWordArgs, vecFlags, vecExtra, vecWordArgs, line.bHelp)) {
            return kExitUsage;
        }
    }
    if (line.bHelp) {
        PrintHelp(vecOptions);
        return 0;
    }
    if (line.bVersion) {
        PrintVersion("talvex-ctl");
        return 0;
    }
    if (bCompletion) {
        PrintCompletion(vecOptions);
        return 0;
    }
    if (line.strWord.empty()) {
        Report(vecArgs.empty() ? "no command given (see --help)"
                               : "no command after the options; the commands are check, hunt, keygen, machines, "
                                 "sign-package, trust and verify-upload (see --help)");
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, options.settings)) {
        return kExitUsage;
    }
    const char* pszEnvUrl = getenv("TALVEX_MQTT");
    if (options.strUrl.empty() && pszEnvUrl != nullptr && pszEnvUrl[0] != '\0') {
        options.strUrl = pszEnvUrl;
    }
    const bool bWantsUrl = options.strUrl.empty() && (line.strWord == "check" || line.strWord == "machines" ||
                                                      line.strWord == "trust" || line.strWord == "hunt");
    // machines reads the database only when --db names it; check takes presence from it when
    // one is named either way.
    std::string strIniDb;
    const bool bIniDb = options.strDb.empty() && (line.strWord == "hunt" || line.strWord == "check");
    if ((bWantsUrl || bIniDb) && !LoadCtlIni(options.strUrl, strIniDb)) {
        return kExitUsage;
    }
    if (bIniDb) {
        options.strDb = strIniDb;
    }
    for (const _stCtlSubcommand& sub : kSubcommands) {
        if (line.strWord != sub.sub.pszWord) {
            continue;
        }
        if (sub.sub.bNeedsBroker && BrokerMissing(options, line.strWord)) {
            return kExitUsage;
        }
        return sub.sub.pfnRun(options, vecWordArgs);
    }
    return kExitUsage;
}
