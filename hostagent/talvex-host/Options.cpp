// Arguments, settings file and help text.
#include "hostagent/talvex-host/Options.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>

#include <SimpleIni.h>

#include "host/orv/StringUtil.h"
#include "hostagent/talvex-host/CommandLine.h"
#include "hostagent/talvex-host/Location.h"
#include "hostagent/talvex-host/Report.h"

namespace talvexhost {

namespace {

// One key of the settings file. `pField` is null for the one list-valued setting.
struct _stSettingKey {
    const char* pszKey;
    std::string hostagent::_stHostSettings::*pField;
    const char* pszMeaning;
};

const char* const kHttpSrvDomainsKey = "http_srv_domains";

const _stSettingKey kSettingKeys[] = {
    {"client_version", &hostagent::_stHostSettings::strClientVersion, "the agent's client version"},
    {"identity_ip", &hostagent::_stHostSettings::strIdentityIp, "the agent's identity IP address"},
    {"machine_uuid", &hostagent::_stHostSettings::strMachineUuid,
     "the machine UUID; with --mqtt, when left at this default, /etc/machine-id as a UUID"},
    {"update_name", &hostagent::_stHostSettings::strUpdateName,
     "process name of the agent's updater; empty: none configured"},
    {"download_base_url", &hostagent::_stHostSettings::strDownloadBaseUrl,
     "base URL of the download site (sub-module packages, \"downfile\" paths)"},
    {"update_server_host", &hostagent::_stHostSettings::strUpdateServerHost,
     "host[:port] of the update server (the uninstall script)"},
    {"package_public_key", &hostagent::_stHostSettings::strPackagePublicKey,
     "PEM file of the Ed25519 public key that signs packages and the uninstall script;\n"
     "      empty: every package and script fails its check"},
    {"max_download_mb", &hostagent::_stHostSettings::strMaxDownloadMb,
     "cap of every download in MiB: refused when it declares more, cut when it grows past it"},
    {kHttpSrvDomainsKey, nullptr, "the agent's HTTP server domains, separated by commas"},
    {"log_file", &hostagent::_stHostSettings::strLogFile, "the host's log file; empty: standard error"},
    {"outbox_dir", &hostagent::_stHostSettings::strOutboxDir, "directory that receives every upload"},
    {"exist_max_digest_mb", &hostagent::_stHostSettings::strExistMaxDigestMb,
     "\"exist\" digests files up to this many MiB; a larger one is answered without digest"},
    {"mqtt_username", &hostagent::_stHostSettings::strMqttUsername, "--mqtt: the broker login; empty: none"},
    {"mqtt_password", &hostagent::_stHostSettings::strMqttPassword, "--mqtt: the broker login's password"},
    {"mqtt_ca_file", &hostagent::_stHostSettings::strMqttCaFile,
     "--mqtt mqtts://: PEM file of the CAs the broker's certificate must chain to;\n"
     "      empty: the system's CAs"},
    {"mqtt_cert_file", &hostagent::_stHostSettings::strMqttCertFile,
     "--mqtt mqtts://: PEM client certificate; empty: none"},
    {"mqtt_key_file", &hostagent::_stHostSettings::strMqttKeyFile, "--mqtt mqtts://: PEM key of the client certificate, not encrypted"},
    {"upload_url", &hostagent::_stHostSettings::strUploadUrl,
     "--mqtt: base URL to which each upload is sent by HTTP PUT, as URL/MACHINE-UUID/NAME,\n"
     "      and removed from the outbox once accepted; empty: uploads stay in the outbox"},
};

std::string JoinDomains(const std::list<std::string>& listDomains)
{
    std::string strOut;
    for (const std::string& strDomain : listDomains) {
        strOut += (strOut.empty() ? "" : ",") + strDomain;
    }
    return strOut;
}

std::list<std::string> SplitDomains(const std::string& strText)
{
    std::list<std::string> listOut;
    for (const std::string& strPiece : orv::CStringUtil::stringSplit(strText, ",", false)) {
        const size_t nFirst = strPiece.find_first_not_of(" \t");
        if (nFirst != std::string::npos) {
            listOut.push_back(strPiece.substr(nFirst, strPiece.find_last_not_of(" \t") - nFirst + 1));
        }
    }
    return listOut;
}

}  // namespace

std::vector<std::string> SettingKeys()
{
    std::vector<std::string> vecKeys;
    for (const _stSettingKey& key : kSettingKeys) {
        vecKeys.push_back(key.pszKey);
    }
    return vecKeys;
}

void PrintHelp(const _stOptions& options)
{
    const hostagent::_stHostSettings defaults;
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
               "  --log FILE        the host's log file (overrides log_file)\n"
               "  --outbox DIR      where uploads are stored (overrides outbox_dir)\n"
               "  --library FILE    the module to load (default: ";
    strText += program.strLibrary;
    strText += ")\n"
               "  --mqtt URL        take messages from an MQTT broker (mqtt://HOST[:PORT] or\n"
               "                    mqtts://HOST[:PORT]) instead of standard input: on the topics\n"
               "                    talvex/MACHINE-UUID/in/TYPE and talvex/all/in/TYPE, the payload\n"
               "                    being the body; answers go to talvex/MACHINE-UUID/out/TYPE and\n"
               "                    uploads are announced on talvex/MACHINE-UUID/out/UPLOAD. QoS 1\n"
               "                    with a session the broker keeps; a message repeated byte for\n"
               "                    byte within 10 minutes is taken for a redelivery and not run\n"
               "                    again; retained messages are not run\n"
               "  --no-module       run without loading the module (for measurements)\n"
               "  --record-pauses   for tests: the module's pauses are not taken; each is logged\n"
               "                    as \"pause N ms (recorded, not taken)\"\n"
               "  --help            this text\n"
               "  --version         the program's version\n"
               "\n"
               "Settings (key = default):\n";
    for (const _stSettingKey& key : kSettingKeys) {
        std::string strDefault;
        if (key.pField == nullptr) {
            strDefault = JoinDomains(defaults.listHttpSrvDomains);
        } else if (key.pField == &hostagent::_stHostSettings::strOutboxDir) {
            strDefault = options.strSandbox + "/outbox";
        } else {
            strDefault = defaults.*key.pField;
        }
        strText += std::string("  ") + key.pszKey + " = " + strDefault + "\n      " + key.pszMeaning + "\n";
    }
    fputs(strText.c_str(), stdout);
}

bool ParseArgs(int argc, char** argv, _stOptions& options)
{
    options.strSandbox = ProgramDefaults().strSandbox;
    options.strLibrary = ProgramDefaults().strLibrary;
    options.strSettingsFile = ProgramDefaults().strSettingsFile;
    const std::vector<_stFlag> vecFlags = {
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
        SwitchFlag("--no-module", options.bNoModule),
        SwitchFlag("--record-pauses", options.bRecordPauses),
    };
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

bool LoadSettingsFile(const std::string& strPath, hostagent::_stHostSettings& settings)
{
    CSimpleIniA ini(false, false, false);
    const SI_Error nRc = ini.LoadFile(strPath.c_str());
    if (nRc < 0) {
        Report("cannot read settings " + strPath + ": " +
               (nRc == SI_FILE ? std::string(strerror(errno)) : std::string("not an INI file")));
        return false;
    }
    CSimpleIniA::TNamesDepend listSections;
    ini.GetAllSections(listSections);
    for (const CSimpleIniA::Entry& section : listSections) {
        if (section.pItem[0] != '\0') {
            Report("settings " + strPath + ": sections are not used, found [" + section.pItem + "]");
            return false;
        }
    }
    CSimpleIniA::TNamesDepend listKeys;
    ini.GetAllKeys("", listKeys);
    for (const CSimpleIniA::Entry& key : listKeys) {
        const char* pszValue = ini.GetValue("", key.pItem, "");
        const _stSettingKey* pKnown = nullptr;
        for (const _stSettingKey& known : kSettingKeys) {
            if (strcasecmp(known.pszKey, key.pItem) == 0) {
                pKnown = &known;
            }
        }
        if (pKnown == nullptr) {
            Report("settings " + strPath + ": unknown key \"" + key.pItem + "\" (see --help)");
            return false;
        }
        if (pKnown->pField == nullptr) {
            settings.listHttpSrvDomains = SplitDomains(pszValue);
        } else {
            settings.*pKnown->pField = pszValue;
        }
        unsigned long long nIgnored = 0;
        if (pKnown->pField == &hostagent::_stHostSettings::strExistMaxDigestMb &&
            !hostagent::ParseWholeNumber(pszValue, nIgnored)) {
            Report("settings " + strPath + ": " + key.pItem + " must be a whole number, found \"" + pszValue + "\"");
            return false;
        }
    }
    if (hostagent::MaxDownloadBytes(settings) == 0) {
        Report("settings " + strPath + ": max_download_mb must be a whole number of 1 or more, not \"" +
               settings.strMaxDownloadMb + "\"");
        return false;
    }
    return true;
}

}  // namespace talvexhost
