// talvex-ctl's arguments, help text and operator settings.
#include "hostagent/talvex-ctl/CtlOptions.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "hostagent/talvex-host/Envelope.h"
#include "hostagent/talvex-host/Options.h"
#include "hostagent/talvex-host/Report.h"

using talvexhost::Report;

namespace talvexctl {

namespace {

// The upper bound of --wait, one day. ParseWait's message repeats the number in words of its own,
// so both change together.
const double kMaxWaitSeconds = 86400;

// Printed alone when the subcommand is missing, and as the head of the help text.
const char kUsage[] =
    "Usage: talvex-ctl --mqtt URL [--settings FILE] [--key FILE] [--operator NAME]\n"
    "                  [--known-machines FILE] [--to all|ID[,ID...]] [--wait SECONDS]\n"
    "                  check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
    "       talvex-ctl keygen DIR\n"
    "       talvex-ctl [--mqtt URL] [--known-machines FILE] trust ID [--key-file FILE] [--yes]\n"
    "       talvex-ctl [--known-machines FILE] verify-upload DIR\n";

// The value of "--flag VALUE" or "--flag=VALUE", or null for a flag without one.
std::string* ValueOf(const std::string& strFlag, _stCtlOptions& options)
{
    // The pointer leads into the caller's options, so ParseFlag can store any text value with one
    // assignment. A new text flag needs just a branch here.
    if (strFlag == "--mqtt") {
        return &options.strUrl;
    }
    if (strFlag == "--settings") {
        return &options.strSettingsFile;
    }
    if (strFlag == "--to") {
        return &options.strTo;
    }
    if (strFlag == "--key") {
        return &options.strKeyFile;
    }
    if (strFlag == "--operator") {
        return &options.strOperator;
    }
    if (strFlag == "--known-machines") {
        return &options.strKnownMachines;
    }
    if (strFlag == "--key-file") {
        return &options.strPinFile;
    }
    // --wait ends up here as well, since its value is a number and not a string; ParseFlag tells
    // it from an unknown flag by its name.
    return nullptr;
}

// Stores the number before checking it, so after a refusal dSeconds no longer holds the default
// and the options are not to be used.
bool ParseWait(const std::string& strValue, double& dSeconds)
{
    char* pEnd = nullptr;
    dSeconds = strtod(strValue.c_str(), &pEnd);
    // The whole value has to be a number: \"5m\" stops at the \"m\" and is refused. The negated
    // comparison also turns away \"nan\", for which dSeconds <= 0 would be false.
    if (strValue.empty() || *pEnd != '\0' || !(dSeconds > 0) || dSeconds > kMaxWaitSeconds) {
        Report("--wait needs a number of seconds above 0 and at most 86400");
        return false;
    }
    return true;
}

// One flag at argv[i], its value taken from argv[i + 1] when it has none after "=".
bool ParseFlag(int argc, char** argv, int& i, _stCtlOptions& options)
{
    // Works in a fixed order: flags without a value, then splitting off the value, then the flag's
    // name, then the value itself. The index is the caller's own, so taking the next argument as a
    // value also keeps the caller's loop from seeing it again.
    const std::string strArg = argv[i];
    if (strArg == "--help" || strArg == "-h") {
        options.bHelp = true;
        return true;
    }
    // Handled before any value is looked for; otherwise \"--yes\" would swallow the argument after
    // it.
    if (strArg == "--yes") {
        options.bYes = true;
        return true;
    }
    const size_t nEquals = strArg.find('=');
    // Splits at the first \"=\" only, so a value may hold more of them. Without one, nEquals is
    // npos and substr returns the whole argument.
    const std::string strFlag = strArg.substr(0, nEquals);
    std::string strValue;
    if (nEquals != std::string::npos) {
        strValue = strArg.substr(nEquals + 1);
    } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even when it starts with \"-\".
        strValue = argv[++i];
    }
    std::string* pValue = ValueOf(strFlag, options);
    if (pValue == nullptr && strFlag != "--wait") {
        Report("unknown argument \"" + strArg + "\" (see --help)");
        return false;
    }
    // One check for three cases: \"--key\" as the last argument, \"--key=\" and an empty argument
    // after \"--key\".
    if (strValue.empty()) {
        Report(strFlag + " needs a non-empty value");
        return false;
    }
    // Unknown flags were refused above, so a null pointer can now mean only --wait.
    if (pValue == nullptr) {
        return ParseWait(strValue, options.dWaitSeconds);
    }
    *pValue = strValue;
    return true;
}

}  // namespace

void PrintUsage(FILE* pTo)
{
    fputs(kUsage, pTo);
}

// Prints to standard output, since it was asked for. The default wait in the text is written by
// hand and has to follow the options' initial value.
void PrintHelp()
{
    PrintUsage(stdout);
    fputs("\n"
          "check: publishes one T_MSG_CHECK (missing fields \"1\") on talvex/ID/in/T_MSG_CHECK for\n"
          "each named machine, or once on talvex/all/in/T_MSG_CHECK, signed with the operator's\n"
          "key, and prints each answer that a pinned machine signed for this run as\n"
          "  {\"machine\": ID, \"type\": ..., \"body\": ...}\n"
          "(\"body_b64\" when the bytes are not UTF-8; type T_MSG_CHECK_REFUSED when the machine\n"
          "refused the command) until every named machine answered or the wait ran out, then a\n"
          "summary on standard error that counts every other message seen on the answer topics.\n"
          "Exit 0 when every named machine answered (with --to all: when any did) and none refused,\n"
          "1 otherwise, 2 on a usage or setup error. Without a key the check goes unsigned and\n"
          "answers are printed unverified (lab mode).\n"
          "keygen: writes DIR/operator.key (mode 0600) and DIR/operator.pub; never overwrites.\n"
          "trust: pins machine ID's key in the known machines file, from FILE (PEM, or the line\n"
          "talvex-host --print-machine-key prints) or from the broker's talvex/ID/key after\n"
          "showing its SHA-256 fingerprint and asking (--yes: without asking).\n"
          "verify-upload: checks every file under DIR against its NAME.sig and the pinned keys,\n"
          "one line per file; exit 0 when all are sound.\n"
          "\n"
          "  --mqtt URL             the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]\n"
          "  --settings FILE        talvex-host's settings file; the mqtt_* and operator_* keys\n"
          "                         are used\n"
          "  --key FILE             the operator's private key (overrides operator_key)\n"
          "  --operator NAME        the operator's name in the hosts' policy (overrides\n"
          "                         operator_name; default: the key file's name without .key)\n"
          "  --known-machines FILE  pinned machine keys, \"ID PUBLIC_KEY_BASE64\" a line\n"
          "                         (default: ~/.config/talvex/known_machines)\n"
          "  --to LIST              all (default) or machine ids separated by commas\n"
          "  --wait SECONDS         how long to wait for answers (default 10)\n"
          "  --help                 this text\n",
          stdout);
}

// True means the options can be used, but a caller has to look at bHelp first: with it set, the
// subcommand may be empty and the settings file has not been read. False comes after a refused
// flag, a missing subcommand or settings that did not load.
bool ParseCtlArgs(int argc, char** argv, _stCtlOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        // An empty argument does not match \"-\" and counts as a plain word; a lone \"-\" goes to
        // ParseFlag, which refuses it.
        if (strArg.compare(0, 1, "-") == 0) {
            if (!ParseFlag(argc, argv, i, options)) {
                return false;
            }
        } else if (options.strSubcommand.empty()) {
            options.strSubcommand = strArg;
            // A check's fields are taken as they are, whatever they look like.
            if (strArg == "check") {
                // Everything after \"check\" is copied and the loop ends, so its own flags have to
                // stand before the word. \"check stop --yes\" yields the fields \"stop\" and
                // \"--yes\". When \"check\" comes last, the range is empty.
                options.vecArgs.assign(argv + i + 1, argv + argc);
                break;
            }
        } else {
            // For the other subcommands the loop goes on, so flags may follow the word: \"trust ID
            // --yes\" leaves ID here and sets bYes.
            options.vecArgs.push_back(strArg);
        }
    }
    // Tested before the subcommand so that \"--help\" alone is accepted.
    if (options.bHelp) {
        return true;
    }
    if (options.strSubcommand.empty()) {
        PrintUsage(stderr);
        return false;
    }
    // Read after the loop, once the whole command line is known to be well formed. Without
    // --settings the left side is true and nothing is loaded.
    return options.strSettingsFile.empty() || talvexhost::LoadSettingsFile(options.strSettingsFile, options.settings);
}

// Each value comes from the command line first and from the settings second. Having no key at all
// is a result of its own, kept apart from a key that fails to load, so that a mistyped path does
// not quietly lead to unsigned commands.
_enOperatorKey LoadOperator(const _stCtlOptions& options, talvexhost::CEd25519Key& key, std::string& strName)
{
    const std::string strFile = !options.strKeyFile.empty() ? options.strKeyFile : options.settings.strOperatorKey;
    if (strFile.empty()) {
        return OPERATOR_NO_KEY;
    }
    std::string strWhy;
    if (!key.LoadPrivate(strFile, strWhy)) {
        Report("the operator key: " + strWhy);
        return OPERATOR_UNUSABLE;
    }
    strName = !options.strOperator.empty() ? options.strOperator : options.settings.strOperatorName;
    if (strName.empty()) {
        strName = strFile.substr(strFile.rfind('/') + 1);
        // The length test keeps a file named only \".key\" from ending up as an empty name.
        // \"ops.key\" is cut to \"ops\", and a name with another ending stays whole.
        if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".key") == 0) {
            strName.resize(strName.size() - 4);
        }
    }
    // Applied to the final name whatever its source, so one derived from a file name meets the
    // same rules as one given by hand.
    if (!talvexhost::IsEnvelopeName(strName)) {
        Report("the operator name \"" + strName + "\" may not be empty or hold a LF, NUL, \"/\", \"+\" or \"#\"");
        return OPERATOR_UNUSABLE;
    }
    return OPERATOR_LOADED;
}

std::string KnownMachinesPath(const _stCtlOptions& options)
{
    if (!options.strKnownMachines.empty()) {
        return options.strKnownMachines;
    }
    // An empty HOME is treated like a missing one; used as it is, it would put the file under
    // \"/.config\" at the root.
    const char* pszHome = getenv("HOME");
    if (pszHome == nullptr || pszHome[0] == '\0') {
        const passwd* pUser = getpwuid(getuid());
        pszHome = pUser != nullptr ? pUser->pw_dir : nullptr;
    }
    if (pszHome == nullptr || pszHome[0] == '\0') {
        Report("no home directory for the known machines file; name one with --known-machines");
        return std::string();
    }
    return std::string(pszHome) + "/.config/talvex/known_machines";
}

}  // namespace talvexctl
