// talvex-ctl sign-package: the one-step form of the README's sha256sum, printf and openssl
// walkthrough, making the same signature the host checks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

namespace {

const int kExitFailed = 1;

// The Ed25519 signature of `strLine` by the private key in `strKeyFile`; empty after
// reporting why there is none.
std::string SignLine(const std::string& strKeyFile, const std::string& strLine)
{
    talvexhost::CEd25519Key key;
    std::string strWhy;
    std::string strSignature;
    if (!key.LoadPrivate(strKeyFile, strWhy) || !key.Sign(strLine, strSignature)) {
        talvexhost::Report("cannot sign with " + strKeyFile + (strWhy.empty() ? "" : ": " + strWhy));
        return std::string();
    }
    return strSignature;
}

// Writes `strBytes` as a new `strPath`, replacing one that is there only once it is complete.
bool WriteSignature(const std::string& strPath, const std::string& strBytes)
{
    const std::string strTemp = strPath + ".tmp";
    FILE* pFile = fopen(strTemp.c_str(), "wxe");
    bool bOk = pFile != nullptr && fwrite(strBytes.data(), 1, strBytes.size(), pFile) == strBytes.size();
    bOk = pFile != nullptr && fclose(pFile) == 0 && bOk;
    bOk = bOk && rename(strTemp.c_str(), strPath.c_str()) == 0;
    if (!bOk) {
        talvexhost::Report("cannot write " + strPath + ": " + strerror(errno));
        unlink(strTemp.c_str());
    }
    return bOk;
}

}  // namespace

int RunSignPackage(const _stCtlOptions& /*options*/, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.size() < 3 || vecArgs.size() > 4) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    const std::string& strKey = vecArgs[0];
    const std::string& strZip = vecArgs[1];
    const std::string& strName = vecArgs[2];
    const std::string strVersion = vecArgs.size() == 4 ? vecArgs[3] : "";
    if (hostagent::PackageSignedLine(strName, strVersion, std::string()).empty()) {
        talvexhost::Report("the module name \"" + strName + "\" cannot be signed: it is empty or holds a space or line feed");
        return kExitUsage;
    }
    const int fd = open(strZip.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    std::string strWhy = fd < 0 ? strerror(errno) : "";
    const std::string strSha = fd < 0 ? std::string() : hostagent::FileSha256Hex(fd, strWhy);
    if (fd >= 0) {
        close(fd);
    }
    if (strSha.empty()) {
        talvexhost::Report("cannot read " + strZip + ": " + strWhy);
        return kExitFailed;
    }
    const std::string strSignature = SignLine(strKey, hostagent::PackageSignedLine(strName, strVersion, strSha));
    return !strSignature.empty() && WriteSignature(strZip + ".sig", strSignature) ? 0 : kExitFailed;
}

}  // namespace talvexctl
