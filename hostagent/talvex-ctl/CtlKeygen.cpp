// talvex-ctl keygen DIR: a new operator key pair, DIR/operator.key (mode 0600) and
// DIR/operator.pub. The public half goes into each host's policy file as "key = ...".
#include <cstdio>

#include "hostagent/fleetlib/Report.h"
#include "hostagent/talvex-ctl/Ctl.h"

using talvexhost::Report;

namespace talvexctl {

int RunKeygen(const _stCtlOptions&, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.size() != 1) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string& strDir = vecArgs[0];
    const std::string strPrivate = strDir + "/operator.key";
    const std::string strPublic = strDir + "/operator.pub";
    std::string strWhy;
    if (!MakeParentDirs(strPrivate, strWhy)) {
        Report("keygen: " + strWhy);
        return 1;
    }
    talvexhost::CEd25519Key key;
    // An existing key is never replaced: commands it signed may still be waiting somewhere, and
    // the hosts' policies name its public half.
    if (!talvexhost::GenerateKeyPair(strPrivate, strPublic, strWhy) || !key.LoadPublic(strPublic, strWhy)) {
        Report("keygen: " + strWhy);
        return 1;
    }
    printf("wrote %s (private, mode 0600) and %s\nSHA-256 fingerprint %s\n", strPrivate.c_str(), strPublic.c_str(),
           key.Fingerprint().c_str());
    return 0;
}

}  // namespace talvexctl
