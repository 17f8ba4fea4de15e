// The locks of a running host.
#include "hostagent/talvex-host/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace talvexhost {

namespace {

const char* const kAdvice = ": give each host on a machine its own machine_uuid and state_dir";

// A name that fits an abstract socket address whatever the length of the id and broker.
std::string SocketName(const std::string& strClientId, const std::string& strBroker)
{
    uint64_t n = 14695981039346656037ull;
    for (const char c : strBroker + " " + strClientId) {
        n = (n ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char szHex[17];
    snprintf(szHex, sizeof(szHex), "%016llx", static_cast<unsigned long long>(n));
    return std::string("talvex-host-") + szHex;
}

}  // namespace

bool LockInstance(const std::string& strStateDir, const std::string& strClientId, const std::string& strBroker,
                  std::string& strWhy)
{
    const std::string strLock = strStateDir + "/lock";
    const int nFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (nFd < 0) {
        strWhy = "cannot open " + strLock + ": " + strerror(errno);
        return false;
    }
    if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
        strWhy = errno == EWOULDBLOCK ? "another talvex-host uses the state directory " + strStateDir +
                                            " (client id " + strClientId + ")" + kAdvice
                                      : "cannot lock " + strLock + ": " + strerror(errno);
        close(nFd);
        return false;
    }
    const int nSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string strName = SocketName(strClientId, strBroker);
    memcpy(addr.sun_path + 1, strName.data(), strName.size());  // sun_path[0] 0: abstract
    const socklen_t nLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strName.size());
    if (nSock < 0 || bind(nSock, reinterpret_cast<struct sockaddr*>(&addr), nLen) != 0) {
        strWhy = errno == EADDRINUSE ? "another talvex-host on this machine is on broker " + strBroker +
                                           " with the client id " + strClientId + kAdvice
                                     : std::string("cannot take the client id's lock: ") + strerror(errno);
        if (nSock >= 0) {
            close(nSock);
        }
        close(nFd);
        return false;
    }
    return true;  // both descriptors stay open until the process ends
}

}  // namespace talvexhost
