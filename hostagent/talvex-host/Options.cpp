// Arguments and help text.
#include "hostagent/talvex-host/Options.h"

#include <cstdio>

#include "hostagent/fleetlib/CommandLine.h"
#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/Settings.h"

namespace talvexhost {

namespace {

const char* const kInstalledStateDir = "/var/lib/talvex";

// The options, for the parser and the completion.
std::vector<_stFlag> Flags(_stOptions& options)
{
    return {
        TextFlag("--app-dir", options.strAppDir),
        TextFlag("--sandbox", options.strSandbox),
        TextFlag("--settings", options.strSettingsFile),
        {"--log", true,
         [&options](const std::string& strValue) {
             options.strLogFile = strValue;
             options.bLogFileGiven = true;
             return true;
         }},
        TextFlag("--outbox", options.strOutboxDir),
        TextFlag("--library", options.strLibrary),
        TextFlag("--mqtt", options.strMqttUrl),
        SwitchFlag("--print-machine-key", options.bPrintMachineKey),
        SwitchFlag("--check-config", options.bCheckConfig),
        SwitchFlag("--no-module", options.bNoModule),
        SwitchFlag("--record-pauses", options.bRecordPauses),
        SwitchFlag("-v", options.bVerbose),
        SwitchFlag("--bash-completion", options.bCompletion),
    };
}

}  // namespace

void PrintHelp(const _stOptions& options)
{
    const _stProgramDefaults& program = ProgramDefaults();
    std::string strText;
    strText += "Usage: talvex-host [OPTION...]\n"
               "       talvex-host [OPTION...] check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]\n"
               "\n"
               "Loads libTalvex.so and starts it as the agent would. Reads messages from standard\n"
               "input, one JSON object a line:\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body\": {...}}     the object's compact text is the body\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body\": \"TEXT\"}    TEXT exactly is the body\n"
               "  {\"type\": \"T_MSG_CHECK\", \"body_b64\": \"B64\"} any bytes, base64-encoded\n"
               "and writes every message the module sends as one line on standard output:\n"
               "  {\"type\": \"...\", \"body\": \"...\", \"traceId\": \"...\"[, \"object\": \"...\"]}\n"
               "(\"body_b64\", \"traceId_b64\", \"object_b64\" when the bytes are not UTF-8), and every\n"
               "upload as {\"type\": \"UPLOAD\", \"name\": \"...\", \"source\": \"...\", \"size\": N}.\n"
               "It stops at end of input, on SIGINT or SIGTERM, or when standard output closes.\n"
               "\n"
               "The check form sends one T_MSG_CHECK (missing fields \"1\", cmd_idx \"1\"), prints the\n"
               "answer's check_result, then the line of every upload, and exits 0 when check_ret is 1,\n"
               "1 when it is 0, 2 without answer (saying so on standard error).\n"
               "\n"
               "The check commands, what their fields mean and what they answer: ";
    strText += program.strCommandsDoc;
    strText += "\n"
               "\n"
               "Options:\n"
               "  --app-dir DIR     application directory; the agent directory is two levels above\n"
               "                    it and may not be / or a top-level system directory\n"
               "                    (default: SANDBOX/agent/core/bin)\n"
               "  --sandbox DIR     SANDBOX, created on first use when --app-dir is not given: an\n"
               "                    agent directory with conf/check_config and the example\n"
               "                    sub-module (default: ";
    strText += program.strSandbox;
    strText += ")\n"
               "  --settings FILE   INI file with the settings below, one \"key = value\" a line\n"
               "                    (default: ";
    strText += program.bBuildTree ? std::string("none") : std::string(kInstalledSettingsFile) + ", when it exists";
    strText += ")\n"
               "  --log FILE        the host's log file (overrides log_file); - for standard error\n"
               "  -v                the check form: the log on standard error (without it, and\n"
               "                    without --log or log_file, the check form logs nothing)\n"
               "  --outbox DIR      where uploads are stored (overrides outbox_dir)\n"
               "  --library FILE    the module to load (default: ";
    strText += program.strLibrary;
    strText += ")\n"
               "  --mqtt URL        take messages from an MQTT broker (mqtt://HOST[:PORT] or\n"
               "                    mqtts://HOST[:PORT]; a cluster's nodes as URL,URL,..., the next\n"
               "                    taken when one goes away) instead of standard input: on the topics\n"
               "                    talvex/MACHINE-UUID/in/TYPE and talvex/all/in/TYPE, each a command\n"
               "                    envelope an operator signed (see operators; in a lab the bare\n"
               "                    body). Answers, signed with the machine key, go to\n"
               "                    talvex/MACHINE-UUID/out/TYPE, refusals to .../out/T_MSG_CHECK_REFUSED;\n"
               "                    uploads are announced on .../out/UPLOAD; the machine key's public\n"
               "                    half is retained on talvex/MACHINE-UUID/key. QoS 1 with a session\n"
               "                    the broker keeps; a signed command runs once and is answered again\n"
               "                    with its first answer when it comes again; an unsigned message\n"
               "                    repeated byte for byte within 10 minutes, on either of its topics,\n"
               "                    is taken for a redelivery and not run again; retained messages are\n"
               "                    not run\n"
               "  --print-machine-key  print the public half of the machine key (raw, base64),\n"
               "                    making the key first when there is none, and exit\n"
               "  --check-config    load and check everything a start with --mqtt would (the\n"
               "                    settings, the module, the machine id, the operators and their\n"
               "                    keys, the machine key, the directories) and exit 0, or 2 with\n"
               "                    each problem on standard error; starts and creates nothing\n"
               "  --no-module       run without loading the module (for measurements)\n"
               "  --bash-completion print the bash completion script and exit\n"
               "  --record-pauses   for tests: the module's pauses are not taken; each is logged\n"
               "                    as \"pause N ms (recorded, not taken)\"\n"
               "  --help            this text\n"
               "  --version         the program's version\n"
               "\n"
               "Settings (key = default):\n";
    strText += SettingsHelp(options.strSandbox + "/outbox");
    fputs(strText.c_str(), stdout);
}

bool ParseArgs(int argc, char** argv, _stOptions& options)
{
    options.strSandbox = ProgramDefaults().strSandbox;
    options.strLibrary = ProgramDefaults().strLibrary;
    options.strSettingsFile = ProgramDefaults().strSettingsFile;
    const std::vector<_stFlag> vecFlags = Flags(options);
    _stCommandLine line;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), vecFlags, {"check"}, line)) {
        return false;
    }
    options.bHelp = line.bHelp;
    options.bVersion = line.bVersion;
    if (!line.strWord.empty()) {
        options.bOneShot = true;
        options.vecCheckArgs = line.vecWordArgs;
        if (options.vecCheckArgs.empty() || options.vecCheckArgs.size() > 4) {
            Report("usage: talvex-host [OPTION...] check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]");
            return false;
        }
        if (!options.strMqttUrl.empty()) {
            Report("the check form reads no messages; it cannot be used with --mqtt");
            return false;
        }
    }
    return true;
}

std::string HostCompletion()
{
    _stOptions options;
    return BashCompletion("talvex-host", Flags(options),
                          {{"--app-dir", "DIR"}, {"--sandbox", "DIR"}, {"--settings", "FILE"}, {"--log", "FILE"},
                           {"--outbox", "DIR"}, {"--library", "FILE"}},
                          {{"check", ""}});
}

void ApplyCommandLine(const _stOptions& options, hostagent::_stHostSettings& settings)
{
    // "--log -" is standard error. The check form prints its answer and nothing else: its log
    // goes to standard error only when asked, to log_file when the settings name one, and
    // otherwise nowhere.
    if (options.bLogFileGiven) {
        settings.strLogFile = options.strLogFile == "-" ? std::string() : options.strLogFile;
    } else if (options.bVerbose) {
        settings.strLogFile.clear();
    } else if (options.bOneShot && settings.strLogFile.empty()) {
        settings.strLogFile = "/dev/null";
    }
    if (!options.strOutboxDir.empty()) {
        settings.strOutboxDir = options.strOutboxDir;
    }
    if (settings.strStateDir.empty()) {
        settings.strStateDir = options.strAppDir.empty() ? options.strSandbox + "/state" : kInstalledStateDir;
    }
}

}  // namespace talvexhost
