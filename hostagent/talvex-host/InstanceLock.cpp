// The locks of a running host.
#include "hostagent/talvex-host/InstanceLock.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "host/orv/TrustedPath.h"
#include "hostagent/talvex-host/Sandbox.h"

namespace talvexhost {

namespace {

const char* const kAdvice = ": give each host on a machine its own machine_uuid and state_dir";

// A file name for the client id on the broker, whatever their length and bytes.
std::string ClientLockName(const std::string& strClientId, const std::string& strBroker)
{
    uint64_t n = 14695981039346656037ull;
    for (const char c : strBroker + " " + strClientId) {
        n = (n ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char szHex[17];
    snprintf(szHex, sizeof(szHex), "%016llx", static_cast<unsigned long long>(n));
    return std::string("client-") + szHex + ".lock";
}

// Opens (making it) the lock file `strName` in the directory `strDir`, itself made when
// missing, both trusted paths, and locks it; the descriptor, or -1 with `strWhy` and errno
// EWOULDBLOCK when another process holds the lock.
int TakeLock(const std::string& strDir, const std::string& strName, std::string& strWhy)
{
    const int nDirFd = OpenOwnDir(strDir, 0700, strWhy);
    if (nDirFd < 0) {
        return -1;
    }
    orv::_stTrustedOpen how;
    how.nOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW;
    const int nFd = orv::CTrustedPath::OpenAt(nDirFd, strDir, strName, how, strWhy);
    close(nDirFd);
    if (nFd < 0) {
        return -1;
    }
    if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
        const int nErrno = errno;
        strWhy = "cannot lock " + strDir + "/" + strName + ": " + strerror(nErrno);
        close(nFd);
        errno = nErrno;
        return -1;
    }
    return nFd;
}

}  // namespace

std::vector<std::string> BrokerAddresses(const std::string& strHost, int nPort)
{
    const std::string strPort = std::to_string(nPort);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pList = nullptr;
    std::set<std::string> setOut;
    if (getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList) == 0) {
        for (const struct addrinfo* p = pList; p != nullptr; p = p->ai_next) {
            char szAddr[NI_MAXHOST];
            if (getnameinfo(p->ai_addr, p->ai_addrlen, szAddr, sizeof(szAddr), nullptr, 0, NI_NUMERICHOST) == 0) {
                setOut.insert(p->ai_family == AF_INET6 ? "[" + std::string(szAddr) + "]:" + strPort
                                                       : std::string(szAddr) + ":" + strPort);
            }
        }
        freeaddrinfo(pList);
    }
    if (setOut.empty()) {
        setOut.insert(strHost + ":" + strPort);
    }
    return std::vector<std::string>(setOut.begin(), setOut.end());
}

bool LockInstance(const std::string& strStateDir, const std::string& strLockDir, const std::string& strClientId,
                  const std::vector<_stMqttEndpoint>& vecBrokers, std::string& strWhy)
{
    const int nStateLock = TakeLock(strStateDir, "lock", strWhy);
    if (nStateLock < 0) {
        if (errno == EWOULDBLOCK) {
            strWhy = "another talvex-host uses the state directory " + strStateDir + " (client id " + strClientId +
                     ")" + kAdvice;
        }
        return false;
    }
    std::set<std::string> setAddresses;
    for (const _stMqttEndpoint& broker : vecBrokers) {
        for (const std::string& strAddress : BrokerAddresses(broker.strHost, broker.nPort)) {
            setAddresses.insert(strAddress);
        }
    }
    std::vector<int> vecLocks;
    for (const std::string& strBroker : setAddresses) {
        const int nClientLock = TakeLock(strLockDir, ClientLockName(strClientId, strBroker), strWhy);
        if (nClientLock < 0) {
            if (errno == EWOULDBLOCK) {
                strWhy = "another talvex-host on this machine is on broker " + strBroker + " with the client id " +
                         strClientId + kAdvice;
            }
            for (const int nFd : vecLocks) {
                close(nFd);
            }
            close(nStateLock);
            return false;
        }
        vecLocks.push_back(nClientLock);
    }
    return true;  // the descriptors stay open until the process ends
}

}  // namespace talvexhost
