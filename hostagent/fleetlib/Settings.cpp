// The settings table and the settings file.
#include "hostagent/fleetlib/Settings.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include <SimpleIni.h>

#include "host/orv/StringUtil.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Report.h"

namespace talvexhost {

namespace {

// One key of the settings file: a text (`pField`), a count (`pCount`), or, with neither, the
// one list-valued setting.
struct _stSettingKey {
    const char* pszKey;
    std::string hostagent::_stHostSettings::*pField;
    const char* pszMeaning;
    unsigned long hostagent::_stHostSettings::*pCount = nullptr;
};

const char* const kHttpSrvDomainsKey = "http_srv_domains";

const _stSettingKey kSettingKeys[] = {
    {"client_version", &hostagent::_stHostSettings::strClientVersion, "the agent's client version"},
    {"identity_ip", &hostagent::_stHostSettings::strIdentityIp, "the agent's identity IP address"},
    {"machine_uuid", &hostagent::_stHostSettings::strMachineUuid,
     "the machine id; with --mqtt, 1 to 64 of A-Z a-z 0-9 _ - (web-1, not web.1), and when\n"
     "      left at this default /etc/machine-id as a UUID"},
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
    {"max_unpack_mb", nullptr,
     "\"downfile\" mode 2 refuses an archive whose entries declare more MiB than this,\n"
     "      before it writes anything",
     &hostagent::_stHostSettings::nMaxUnpackMb},
    {"max_unpack_entries", nullptr,
     "an archive (\"downfile\" mode 2, a sub-module package) of more entries is refused\n"
     "      before anything is written",
     &hostagent::_stHostSettings::nMaxUnpackEntries},
    {"view_max_kb", nullptr,
     "\"view dir\" answers at most this many KiB (and 10,000 entries), then a line saying\n"
     "      how many entries were left out",
     &hostagent::_stHostSettings::nViewMaxKb},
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
     "      and removed from the outbox once accepted, each with NAME.sig, its record signed by\n"
     "      the machine key, beside it; empty: uploads stay in the outbox"},
    {"upload_cert_file", &hostagent::_stHostSettings::strUploadCertFile,
     "https upload_url: PEM client certificate; empty: none"},
    {"upload_key_file", &hostagent::_stHostSettings::strUploadKeyFile,
     "https upload_url: PEM key of the client certificate, not encrypted"},
    {"upload_ca_file", &hostagent::_stHostSettings::strUploadCaFile,
     "https upload_url: PEM file of the CAs the server's certificate must chain to;\n"
     "      empty: the system's CAs"},
    {"operators", &hostagent::_stHostSettings::strOperators,
     "--mqtt: INI file of the operators whose signed commands may run, one section each with\n"
     "      \"key = PEM FILE\" and \"allow = COMMANDS AND GROUPS\" (inspect, transfer, agent,\n"
     "      modules, all); --mqtt does not start without it unless allow_unsigned_commands"},
    {"allow_unsigned_commands", &hostagent::_stHostSettings::strAllowUnsignedCommands,
     "--mqtt: \"true\" runs unsigned commands too, for a lab: anyone who can publish on the\n"
     "      broker then runs any command"},
    {"command_max_age_s", &hostagent::_stHostSettings::strCommandMaxAgeS,
     "--mqtt: seconds a signed command's ts may be from this machine's clock, either way"},
    {"command_max_valid_s", &hostagent::_stHostSettings::strCommandMaxValidS,
     "--mqtt: seconds after its ts a signed command with an expiry (exp) may stay valid;\n"
     "      one that runs longer is refused, one within it runs once until exp"},
    {"state_dir", &hostagent::_stHostSettings::strStateDir,
     "--mqtt: directory (mode 0700) of the machine key, the handled commands, the audit\n"
     "      trail and the spool, locked by one host at a time; empty: SANDBOX/state, or\n"
     "      /var/lib/talvex with --app-dir"},
    {"machine_key", &hostagent::_stHostSettings::strMachineKey,
     "--mqtt: PEM file of the Ed25519 key that signs what this machine publishes, made on\n"
     "      first start; empty: STATE_DIR/machine.key"},
    {"lock_dir", &hostagent::_stHostSettings::strLockDir,
     "--mqtt: directory (made mode 0700) of the machine-wide lock that keeps two hosts from\n"
     "      the same client id on one broker; only root may write it and each directory above"},
    {"audit_log", &hostagent::_stHostSettings::strAuditLog,
     "--mqtt: the audit trail, one JSON line per fleet command, reopened on SIGHUP; empty:\n"
     "      STATE_DIR/audit.log"},
    {"labels", &hostagent::_stHostSettings::strLabels,
     "--mqtt: the machine's labels, separated by commas, each written like a machine id;\n"
     "      published in its presence, and a command to \"label:NAME\" runs here only with NAME\n"
     "      among them"},
    {"operator_key", &hostagent::_stHostSettings::strOperatorKey,
     "talvex-ctl: PEM file of the operator's private key that signs its commands;\n"
     "      empty: commands go unsigned (lab mode)"},
    {"operator_name", &hostagent::_stHostSettings::strOperatorName,
     "talvex-ctl: the operator's name in the hosts' policy; empty: the key file's name\n"
     "      without \".key\""},
    {"upload_max_attempts", nullptr,
     "--mqtt: PUTs of one upload the server refuses before it is moved to OUTBOX/failed/\n"
     "      (a 4xx answer other than 408 and 429 moves it at once)",
     &hostagent::_stHostSettings::nUploadMaxAttempts},
    {"mqtt_max_payload_kb", nullptr, "--mqtt: larger incoming messages are dropped, with a log line a minute",
     &hostagent::_stHostSettings::nMqttMaxPayloadKb},
    {"mqtt_max_queued_messages", nullptr,
     "--mqtt: messages waiting for the one before them to be handled; beyond this, or\n"
     "      mqtt_max_queued_mb, the host reads no more from the broker, which keeps the rest",
     &hostagent::_stHostSettings::nMqttMaxQueuedMessages},
    {"mqtt_max_queued_mb", nullptr, "--mqtt: bytes of payload, in MiB, in those waiting messages",
     &hostagent::_stHostSettings::nMqttMaxQueuedMb},
    {"mqtt_keepalive_s", nullptr,
     "--mqtt: seconds of silence after which the host pings the broker (5 at least); the\n"
     "      broker ends a connection it hears nothing on for one and a half times this",
     &hostagent::_stHostSettings::nMqttKeepaliveS},
    {"stop_grace_s", nullptr,
     "--mqtt: seconds the running command may take to finish after SIGTERM or SIGINT; the\n"
     "      messages still waiting stay in STATE_DIR/spool for the next start (the stream\n"
     "      and one-shot forms give a command 1 s)",
     &hostagent::_stHostSettings::nStopGraceS},
    {"max_live_commands_per_operator", nullptr,
     "--mqtt: signed commands of one operator this machine remembers within command_max_age_s;\n"
     "      past it, that operator's new commands are refused (others' still run)",
     &hostagent::_stHostSettings::nMaxLiveCommandsPerOperator},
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

// A whole number from 1 to 1000000, for the bounds and counts among the settings.
bool ParseCount(const char* pszValue, unsigned long& nOut)
{
    unsigned long long nValue = 0;
    if (!hostagent::ParseWholeNumber(pszValue, nValue) || nValue < 1 || nValue > 1000000) {
        return false;
    }
    nOut = static_cast<unsigned long>(nValue);
    return true;
}

// Takes the keys of a loaded settings file over; unknown keys and sections are refused.
bool ApplySettings(const CSimpleIniA& ini, const std::string& strPath, hostagent::_stHostSettings& settings)
{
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
        if (pKnown->pCount != nullptr) {
            if (!ParseCount(pszValue, settings.*pKnown->pCount)) {
                Report("settings " + strPath + ": " + pKnown->pszKey + " takes a whole number from 1 to 1000000, not \"" +
                       pszValue + "\"");
                return false;
            }
        } else if (pKnown->pField == nullptr) {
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

}  // namespace

std::vector<std::string> SettingKeys()
{
    std::vector<std::string> vecKeys;
    for (const _stSettingKey& key : kSettingKeys) {
        vecKeys.push_back(key.pszKey);
    }
    return vecKeys;
}

std::string SettingsHelp(const std::string& strOutboxDefault)
{
    const hostagent::_stHostSettings defaults;
    std::string strText;
    for (const _stSettingKey& key : kSettingKeys) {
        std::string strDefault;
        if (key.pCount != nullptr) {
            strDefault = std::to_string(defaults.*key.pCount);
        } else if (key.pField == nullptr) {
            strDefault = JoinDomains(defaults.listHttpSrvDomains);
        } else if (key.pField == &hostagent::_stHostSettings::strOutboxDir) {
            strDefault = strOutboxDefault;
        } else {
            strDefault = defaults.*key.pField;
        }
        strText += std::string("  ") + key.pszKey + " = " + strDefault + "\n      " + key.pszMeaning + "\n";
    }
    return strText;
}

bool LoadSettingsFile(const std::string& strPath, hostagent::_stHostSettings& settings)
{
    // A settings file is a page or two; one far larger is a mistake, not settings.
    const unsigned long long kMaxSettingsBytes = 1 << 20;
    std::string strWhy;
    std::string strText;
    const int nFd = orv::CTrustedPath::Open(strPath, orv::_stTrustedOpen(), strWhy);
    if (nFd < 0 || !orv::CTrustedPath::ReadAll(nFd, strPath, strText, kMaxSettingsBytes, strWhy)) {
        Report("settings refused: " + strWhy);
        if (nFd >= 0) {
            close(nFd);
        }
        return false;
    }
    // SimpleIni reads C strings: a NUL would end a value there without a word.
    const size_t nNul = strText.find('\0');
    if (nNul != std::string::npos) {
        close(nFd);
        Report("settings " + strPath + ": line " + std::to_string(1 + std::count(strText.begin(), strText.begin() + nNul, '\n')) +
               " holds a NUL byte");
        return false;
    }
    CSimpleIniA ini(false, false, false);
    bool bOk = ini.LoadData(strText) >= 0;
    if (!bOk) {
        Report("cannot read settings " + strPath + ": not an INI file");
    } else {
        bOk = ApplySettings(ini, strPath, settings);
    }
    if (bOk && !settings.strMqttPassword.empty() && !orv::CTrustedPath::CheckSecret(nFd, strPath, strWhy)) {
        Report("settings refused, for they hold mqtt_password: " + strWhy);
        bOk = false;
    }
    close(nFd);
    return bOk;
}

}  // namespace talvexhost
