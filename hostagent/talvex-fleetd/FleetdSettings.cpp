// The fleet service's settings file.
#include "hostagent/talvex-fleetd/FleetdSettings.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <SimpleIni.h>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/MqttClient.h"

namespace talvexfleetd {

namespace {

const char* const kInstalledSettings = "/etc/talvex/fleetd.ini";
const char* const kInstalledState = "/var/lib/talvex-fleetd";

// Where a run from the build tree keeps what an installed service keeps in /etc and /var/lib.
std::string BuildTreeDir()
{
    const std::string& strSandbox = talvexhost::ProgramDefaults().strSandbox;
    return strSandbox.substr(0, strSandbox.rfind('/')) + "/fleetd";
}

enum _enKind { KIND_TEXT, KIND_SECRET, KIND_BOOL, KIND_READERS };

struct _stKey {
    const char* pszKey;
    _enKind enKind;
    const char* pszMeaning;
};

const _stKey kKeys[] = {
    {"mqtt_url", KIND_TEXT, "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (required)"},
    {"mqtt_username", KIND_TEXT, "the broker login's user"},
    {"mqtt_password", KIND_SECRET, "its password (the file must then be readable by its owner only)"},
    {"mqtt_ca_file", KIND_TEXT, "mqtts://: the CA file the broker's certificate is checked with (empty: the system's)"},
    {"mqtt_cert_file", KIND_TEXT, "mqtts://: a client certificate, with mqtt_key_file"},
    {"mqtt_key_file", KIND_TEXT, "mqtts://: the client certificate's key, readable by its owner only"},
    {"db", KIND_TEXT, "the database: a SQLite file (its directory 0700) or postgresql://USER@HOST[:PORT]/NAME"},
    {"db_password", KIND_SECRET, "the PostgreSQL password (the file must then be readable by its owner only)"},
    {"known_machines", KIND_TEXT, "the pinned machine keys, \"ID PUBLIC_KEY_BASE64\" a line, as talvex-ctl trust pins them"},
    {"operators", KIND_TEXT, "the operators whose hunts are taken: the host's policy file format ([NAME] key = , allow =)"},
    {"trust_on_first_use", KIND_BOOL, "true: pin the key a machine publishes when none is pinned for it yet"},
    {"client_id", KIND_TEXT, "the broker client id; the answer readers add -in-N (each service its own)"},
    {"share_group", KIND_TEXT, "the shared subscription the answers are read through ($share/GROUP/talvex/+/out/#)"},
    {"readers", KIND_READERS, "connections reading answers, each verifying on a thread of its own (1 to 256)"},
};

std::string* TextField(_stFleetdSettings& settings, const std::string& strKey)
{
    if (strKey == "mqtt_url") return &settings.strMqttUrl;
    if (strKey == "mqtt_username") return &settings.mqtt.strMqttUsername;
    if (strKey == "mqtt_password") return &settings.mqtt.strMqttPassword;
    if (strKey == "mqtt_ca_file") return &settings.mqtt.strMqttCaFile;
    if (strKey == "mqtt_cert_file") return &settings.mqtt.strMqttCertFile;
    if (strKey == "mqtt_key_file") return &settings.mqtt.strMqttKeyFile;
    if (strKey == "db") return &settings.strDb;
    if (strKey == "db_password") return &settings.strDbPassword;
    if (strKey == "known_machines") return &settings.strKnownMachines;
    if (strKey == "operators") return &settings.strOperators;
    if (strKey == "client_id") return &settings.strClientId;
    if (strKey == "share_group") return &settings.strShareGroup;
    return nullptr;
}

std::string DefaultOf(const _stKey& key)
{
    _stFleetdSettings defaults = DefaultSettings();
    if (key.enKind == KIND_BOOL) {
        return defaults.bTrustOnFirstUse ? "true" : "false";
    }
    if (key.enKind == KIND_READERS) {
        return std::to_string(defaults.nReaders);
    }
    return *TextField(defaults, key.pszKey);
}

// An MQTT client id the broker takes from any client, and that names one in a log line.
bool IsClientId(const std::string& strId)
{
    return !strId.empty() && strId.size() <= 64 &&
           std::all_of(strId.begin(), strId.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

}  // namespace

std::string DefaultSettingsPath()
{
    return talvexhost::ProgramDefaults().bBuildTree ? BuildTreeDir() + "/fleetd.ini" : kInstalledSettings;
}

_stFleetdSettings DefaultSettings()
{
    _stFleetdSettings settings;
    const bool bBuild = talvexhost::ProgramDefaults().bBuildTree;
    const std::string strState = bBuild ? BuildTreeDir() : kInstalledState;
    const std::string strEtc = bBuild ? BuildTreeDir() : "/etc/talvex";
    settings.strDb = strState + "/fleet.db";
    settings.strKnownMachines = strEtc + "/known_machines";
    settings.strOperators = strEtc + "/fleetd-operators.ini";
    const long nCores = sysconf(_SC_NPROCESSORS_ONLN);
    settings.nReaders = static_cast<int>(std::min(8L, std::max(2L, nCores)));
    return settings;
}

std::string SettingsHelp()
{
    std::string strText;
    for (const _stKey& key : kKeys) {
        strText += std::string("  ") + key.pszKey + " = " + DefaultOf(key) + "\n      " + key.pszMeaning + "\n";
    }
    return strText;
}

bool LoadFleetdSettings(const std::string& strPath, _stFleetdSettings& settings, std::string& strWhy)
{
    const unsigned long long kMaxSettingsBytes = 1 << 20;
    std::string strText;
    const int nFd = orv::CTrustedPath::Open(strPath, orv::_stTrustedOpen(), strWhy);
    if (nFd < 0 || !orv::CTrustedPath::ReadAll(nFd, strPath, strText, kMaxSettingsBytes, strWhy)) {
        strWhy = "settings refused: " + strWhy;
        if (nFd >= 0) {
            close(nFd);
        }
        return false;
    }
    CSimpleIniA ini(false, false, false);
    if (strText.find('\0') != std::string::npos || ini.LoadData(strText) < 0) {
        close(nFd);
        strWhy = "cannot read settings " + strPath + ": not an INI file";
        return false;
    }
    CSimpleIniA::TNamesDepend listSections;
    ini.GetAllSections(listSections);
    for (const CSimpleIniA::Entry& section : listSections) {
        if (section.pItem[0] != '\0') {
            close(nFd);
            strWhy = "settings " + strPath + ": sections are not used, found [" + section.pItem + "]";
            return false;
        }
    }
    CSimpleIniA::TNamesDepend listKeys;
    ini.GetAllKeys("", listKeys);
    bool bSecret = false;
    for (const CSimpleIniA::Entry& entry : listKeys) {
        const _stKey* pKey = std::find_if(std::begin(kKeys), std::end(kKeys),
                                          [&entry](const _stKey& key) { return strcmp(key.pszKey, entry.pItem) == 0; });
        const std::string strWhere = "settings " + strPath + ": ";
        if (pKey == std::end(kKeys)) {
            close(nFd);
            strWhy = strWhere + "unknown key \"" + entry.pItem + "\" (see talvex-fleetd --help)";
            return false;
        }
        CSimpleIniA::TNamesDepend listValues;
        ini.GetAllValues("", entry.pItem, listValues);
        if (listValues.size() > 1) {
            close(nFd);
            strWhy = strWhere + entry.pItem + " is given twice";
            return false;
        }
        const std::string strValue = ini.GetValue("", entry.pItem, "");
        if (pKey->enKind == KIND_BOOL) {
            if (strValue != "true" && strValue != "false") {
                close(nFd);
                strWhy = strWhere + entry.pItem + " is true or false, not \"" + strValue + "\"";
                return false;
            }
            settings.bTrustOnFirstUse = strValue == "true";
        } else if (pKey->enKind == KIND_READERS) {
            char* pEnd = nullptr;
            const long nReaders = strtol(strValue.c_str(), &pEnd, 10);
            if (strValue.empty() || *pEnd != '\0' || nReaders < 1 || nReaders > 256) {
                close(nFd);
                strWhy = strWhere + "readers takes a whole number from 1 to 256, not \"" + strValue + "\"";
                return false;
            }
            settings.nReaders = static_cast<int>(nReaders);
        } else {
            *TextField(settings, entry.pItem) = strValue;
            bSecret = bSecret || (pKey->enKind == KIND_SECRET && !strValue.empty());
        }
    }
    if (bSecret && !orv::CTrustedPath::CheckSecret(nFd, strPath, strWhy)) {
        close(nFd);
        strWhy = "settings refused, for they hold a password: " + strWhy;
        return false;
    }
    close(nFd);
    talvexhost::_stMqttEndpoint endpoint;
    if (settings.strMqttUrl.empty()) {
        strWhy = "settings " + strPath + ": mqtt_url is required";
        return false;
    }
    if (!talvexhost::ParseMqttUrl(settings.strMqttUrl, endpoint, strWhy)) {
        strWhy = "settings " + strPath + ": mqtt_url: " + strWhy;
        return false;
    }
    if (settings.strDb.empty() || settings.strOperators.empty() || settings.strKnownMachines.empty()) {
        strWhy = "settings " + strPath + ": db, operators and known_machines may not be empty";
        return false;
    }
    if (!IsClientId(settings.strClientId)) {
        strWhy = "settings " + strPath + ": client_id is 1 to 64 of A-Z a-z 0-9 _ -, not \"" + settings.strClientId + "\"";
        return false;
    }
    if (!talvexhost::IsPlainTopicLevel(settings.strShareGroup)) {
        strWhy = "settings " + strPath + ": share_group must be one topic level, not \"" + settings.strShareGroup + "\"";
        return false;
    }
    return true;
}

}  // namespace talvexfleetd
