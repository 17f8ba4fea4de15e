// The operator's key and name, and where the pinned machine keys are kept.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/talvex-ctl/Ctl.h"

using talvexhost::Report;

namespace talvexctl {

_enOperatorKey LoadOperator(const _stCtlOptions& options, talvexhost::CEd25519Key& key, std::string& strName)
{
    const std::string strFile = !options.strKeyFile.empty() ? options.strKeyFile : options.settings.strOperatorKey;
    if (strFile.empty()) {
        return OPERATOR_NO_KEY;
    }
    std::string strWhy;
    // A key others can read signs for whoever read it: LoadPrivate opens it as a secret.
    if (!key.LoadPrivate(strFile, strWhy)) {
        Report("the operator key: " + strWhy);
        return OPERATOR_UNUSABLE;
    }
    strName = !options.strOperator.empty() ? options.strOperator : options.settings.strOperatorName;
    if (strName.empty()) {
        strName = strFile.substr(strFile.rfind('/') + 1);
        if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".key") == 0) {
            strName.resize(strName.size() - 4);
        }
    }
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

bool MakeParentDirs(const std::string& strPath, std::string& strWhy)
{
    for (size_t nSlash = strPath.find('/', 1); nSlash != std::string::npos; nSlash = strPath.find('/', nSlash + 1)) {
        const std::string strDir = strPath.substr(0, nSlash);
        if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
            strWhy = strDir + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace talvexctl
