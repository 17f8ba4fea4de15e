// The settings check before a restart.
#include "hostagent/talvex-host/fleet/CheckConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/Settings.h"
#include "hostagent/talvex-host/Sandbox.h"
#include "hostagent/fleetlib/FleetPolicy.h"
#include "hostagent/talvex-host/fleet/HostTrust.h"
#include "hostagent/talvex-host/fleet/MqttTransport.h"

namespace talvexhost {

namespace {

class CProblems {
public:
    void Add(const std::string& strWhy)
    {
        Report("check-config: " + strWhy);
        ++m_nCount;
    }
    size_t Count() const { return m_nCount; }

private:
    size_t m_nCount = 0;
};

// A directory a start creates when missing: there, or its nearest existing parent is one.
void CheckDirToMake(const std::string& strWhat, const std::string& strDir, CProblems& problems)
{
    struct stat st;
    std::string strPath = strDir;
    while (!strPath.empty() && lstat(strPath.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            problems.Add(strWhat + " " + strDir + ": " + strerror(errno));
            return;
        }
        const size_t nSlash = strPath.rfind('/');
        strPath = nSlash == std::string::npos || nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
        if (strPath == "/") {
            break;
        }
    }
    if (stat(strPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problems.Add(strWhat + " " + strDir + ": " + strPath + " is not a directory");
    } else if (strPath != strDir && access(strPath.c_str(), W_OK | X_OK) != 0) {
        problems.Add(strWhat + " " + strDir + " cannot be created in " + strPath + ": " + strerror(errno));
    }
}

// A file a setting names that the start opens by its path.
bool CheckTrustedFile(const std::string& strPath, orv::_enTrustedKind enKind, std::string& strWhy)
{
    orv::_stTrustedOpen how;
    how.enKind = enKind;
    const int nFd = orv::CTrustedPath::Open(strPath, how, strWhy);
    if (nFd >= 0) {
        close(nFd);
    }
    return nFd >= 0;
}

void CheckFileSetting(const char* pszKey, const std::string& strPath, orv::_enTrustedKind enKind, CProblems& problems)
{
    std::string strWhy;
    if (!strPath.empty() && !CheckTrustedFile(strPath, enKind, strWhy)) {
        problems.Add(std::string(pszKey) + ": " + strWhy);
    }
}

void CheckFleet(const _stOptions& options, hostagent::_stHostSettings& settings, CProblems& problems)
{
    std::string strWhy;
    std::vector<_stMqttEndpoint> vecBrokers;
    if (!options.strMqttUrl.empty() && !ParseMqttUrls(options.strMqttUrl, vecBrokers, strWhy)) {
        problems.Add(strWhy);
    }
    std::string strUuid = settings.strMachineUuid;
    if (!ResolveMachineUuid(strUuid, strWhy)) {
        problems.Add(strWhy);
    }
    _stTrustSettings trust;
    if (!TrustSettingsFrom(settings, trust, strWhy)) {
        problems.Add(strWhy);
    } else if (trust.strOperators.empty() && !trust.bAllowUnsigned) {
        problems.Add("operators is not set: --mqtt needs the policy of who may run what (or allow_unsigned_commands "
                     "= true for a lab where anyone on the broker may run anything)");
    }
    CFleetPolicy policy;
    if (!settings.strOperators.empty() && !policy.Load(settings.strOperators, strWhy)) {
        problems.Add("operators " + settings.strOperators + ": " + strWhy);
    }
    struct stat st;
    CheckDirToMake("state_dir", settings.strStateDir, problems);
    if (lstat(settings.strStateDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ((st.st_mode & 077) != 0 || (st.st_uid != geteuid() && st.st_uid != 0))) {
        problems.Add("state_dir " + settings.strStateDir + " is open to others (mode " +
                     std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                     std::to_string(st.st_mode & 7) + "); it holds the machine key and wants 0700");
    }
    const std::string strKey = settings.strMachineKey.empty() ? settings.strStateDir + "/machine.key"
                                                              : settings.strMachineKey;
    CEd25519Key key;
    if (lstat(strKey.c_str(), &st) == 0 || errno != ENOENT) {
        if (!CheckTrustedFile(strKey, orv::TRUSTED_SECRET, strWhy) || !key.LoadPrivate(strKey, strWhy)) {
            problems.Add("machine key: " + strWhy);
        }
    }
    CheckFileSetting("mqtt_ca_file", settings.strMqttCaFile, orv::TRUSTED_FILE, problems);
    CheckFileSetting("mqtt_cert_file", settings.strMqttCertFile, orv::TRUSTED_FILE, problems);
    CheckFileSetting("mqtt_key_file", settings.strMqttKeyFile, orv::TRUSTED_SECRET, problems);
    CheckFileSetting("upload_ca_file", settings.strUploadCaFile, orv::TRUSTED_FILE, problems);
    CheckFileSetting("upload_cert_file", settings.strUploadCertFile, orv::TRUSTED_FILE, problems);
    CheckFileSetting("upload_key_file", settings.strUploadKeyFile, orv::TRUSTED_SECRET, problems);
    if (!settings.strAuditLog.empty()) {
        const size_t nSlash = settings.strAuditLog.rfind('/');
        CheckDirToMake("audit_log", nSlash == std::string::npos ? "." : settings.strAuditLog.substr(0, nSlash), problems);
    }
}

}  // namespace

int CheckConfig(const _stOptions& options)
{
    CProblems problems;
    hostagent::_stHostSettings settings;
    settings.strOutboxDir = options.strSandbox + "/outbox";
    // LoadSettingsFile says what is wrong with the file itself; the rest cannot be known then.
    if (!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, settings)) {
        Report("check-config: the settings cannot be used");
        return kExitSetupError;
    }
    ApplyCommandLine(options, settings);
    std::string strResolved;
    if (!options.strAppDir.empty() ? !ResolveAppDir(options.strAppDir, strResolved) : !CheckSandbox(options.strSandbox)) {
        problems.Add(options.strAppDir.empty() ? "the sandbox " + options.strSandbox + " cannot be used"
                                               : "the application directory " + options.strAppDir + " cannot be used");
    }
    if (options.strAppDir.empty()) {
        CheckDirToMake("sandbox", options.strSandbox, problems);
    }
    CheckDirToMake("outbox_dir", settings.strOutboxDir, problems);
    if (!options.bNoModule && access(options.strLibrary.c_str(), R_OK) != 0) {
        problems.Add("the module " + options.strLibrary + ": " + strerror(errno));
    }
    CheckFleet(options, settings, problems);
    if (problems.Count() > 0) {
        Report("check-config: " + std::to_string(problems.Count()) + (problems.Count() == 1 ? " problem" : " problems") +
               "; a start would fail");
        return kExitSetupError;
    }
    Report("check-config: the settings" + (options.strSettingsFile.empty() ? std::string() : " in " + options.strSettingsFile) +
           " are sound");
    return 0;
}

}  // namespace talvexhost
