// The check on trusted files.
#include "hostagent/fleetlib/FileCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvexhost {

namespace {

const char* KindOf(mode_t nMode)
{
    if (S_ISDIR(nMode)) {
        return "a directory";
    }
    if (S_ISFIFO(nMode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(nMode)) {
        return "a socket";
    }
    if (S_ISCHR(nMode) || S_ISBLK(nMode)) {
        return "a device";
    }
    return "not a regular file";
}

std::string ModeText(mode_t nMode)
{
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}

}  // namespace

bool CheckOpenFile(int nFd, const std::string& strPath, _enFileTrust enTrust, std::string& strWhy)
{
    struct stat st;
    if (fstat(nFd, &st) != 0) {
        strWhy = strPath + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = strPath + " is " + KindOf(st.st_mode) + ", not a regular file";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        strWhy = strPath + " belongs to user " + std::to_string(st.st_uid) +
                 ", neither root nor this program's user, who alone may own it";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        strWhy = strPath + " is writable by group or others (mode " + ModeText(st.st_mode) +
                 "); only its owner may change it";
        return false;
    }
    if (enTrust == FILE_TRUST_SECRET && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        strWhy = strPath + " holds a secret and is readable by group or others (mode " + ModeText(st.st_mode) +
                 "); make it 0600";
        return false;
    }
    return true;
}

int OpenTrustedFile(const std::string& strPath, _enFileTrust enTrust, std::string& strWhy)
{
    const int nFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (nFd < 0) {
        strWhy = strPath + ": " + strerror(errno);
        return -1;
    }
    if (!CheckOpenFile(nFd, strPath, enTrust, strWhy)) {
        close(nFd);
        return -1;
    }
    return nFd;
}

bool CheckTrustedFile(const std::string& strPath, _enFileTrust enTrust, std::string& strWhy)
{
    const int nFd = OpenTrustedFile(strPath, enTrust, strWhy);
    if (nFd < 0) {
        return false;
    }
    close(nFd);
    return true;
}

}  // namespace talvexhost
