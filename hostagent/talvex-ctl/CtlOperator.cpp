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

std::string ConfigDir()
{
    const char* pszHome = getenv("HOME");
    if (pszHome == nullptr || pszHome[0] == '\0') {
        const passwd* pUser = getpwuid(getuid());
        pszHome = pUser != nullptr ? pUser->pw_dir : nullptr;
    }
    return pszHome == nullptr || pszHome[0] == '\0' ? std::string() : std::string(pszHome) + "/.config/talvex";
}

_enOperatorKey LoadOperator(const _stCtlOptions& options, talvexhost::CEd25519Key& key, std::string& strName)
{
    if (options.bUnsigned) {
        return OPERATOR_NO_KEY;
    }
    std::string strFile = !options.strKeyFile.empty() ? options.strKeyFile : options.settings.strOperatorKey;
    // The key keygen writes is the one meant when none is named; a name that is there but is
    // no file (a dangling link, a directory) is for LoadPrivate to refuse, not to skip.
    struct stat st;
    const std::string strDefault = ConfigDir().empty() ? std::string() : ConfigDir() + "/operator.key";
    if (strFile.empty() && !strDefault.empty() && lstat(strDefault.c_str(), &st) == 0) {
        strFile = strDefault;
    }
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
    const std::string strDir = ConfigDir();
    if (strDir.empty()) {
        Report("no home directory for the known machines file; name one with --known-machines");
        return std::string();
    }
    return strDir + "/known_machines";
}

}  // namespace talvexctl
