// File operations that must hold against what other users put at a path: reading only the
// tail a caller needs, and preparing a fixed file for a program to write by its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "host/orv/FileUtil.h"
#include "hostagent/hostlib/internal/Io.h"

namespace orv {

namespace {

std::string ModeText(mode_t nMode)
{
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}

// Root's own files, or those of the user this process runs as.
bool IsTrustedOwner(uid_t nUid)
{
    return nUid == 0 || nUid == geteuid();
}

// Opens the directory, creating it 0700 when missing, when only its owner can change it.
int OpenPrivateDir(const std::string& strDir, std::string& strWhy)
{
    if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
        strWhy = "cannot create " + strDir + ": " + strerror(errno);
        return -1;
    }
    const int nFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (nFd < 0 || fstat(nFd, &st) != 0) {
        strWhy = "cannot open " + strDir + ": " + strerror(errno);
    } else if (!IsTrustedOwner(st.st_uid)) {
        strWhy = strDir + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        strWhy = strDir + " is writable by group or others (mode " + ModeText(st.st_mode) + ")";
    } else {
        return nFd;
    }
    if (nFd >= 0) {
        close(nFd);
    }
    return -1;
}

}  // namespace

bool CFileUtil::ReadFileTail(const std::string& path, std::string& out, size_t nTail, unsigned long long nLimit)
{
    out.clear();
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(path, st);
    if (nFd < 0) {
        return false;
    }
    const unsigned long long nReported = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    unsigned long long nOffset = nReported > nTail ? nReported - nTail : 0;
    bool bOk = nReported <= nLimit &&
               lseek(nFd, static_cast<off_t>(nOffset), SEEK_SET) == static_cast<off_t>(nOffset);
    try {
        char szBuf[65536];
        while (bOk) {
            const ssize_t n = hostagent::ReadSome(nFd, szBuf, sizeof(szBuf));
            if (n <= 0) {
                bOk = n == 0;
                break;
            }
            nOffset += static_cast<unsigned long long>(n);
            bOk = nOffset <= nLimit;
            out.append(szBuf, static_cast<size_t>(n));
            // Trim in steps of at least one block, so a long stream costs no quadratic copying.
            if (out.size() >= nTail + sizeof(szBuf)) {
                out.erase(0, out.size() - nTail);
            }
        }
    } catch (const std::bad_alloc&) {
        bOk = false;
    }
    close(nFd);
    if (!bOk) {
        std::string().swap(out);
    } else if (out.size() > nTail) {
        out.erase(0, out.size() - nTail);
    }
    return bOk;
}

bool CDirUtil::MakePrivateDir(const std::string& path, std::string& strWhy)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        strWhy = "refusing " + path + ": cannot create it: " + strerror(errno);
        return false;
    }
    const int nFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) {
        strWhy = "refusing " + path + ": " +
                 (errno == ELOOP || errno == ENOTDIR ? std::string("a symbolic link or no directory")
                                                     : std::string("cannot open it: ") + strerror(errno));
        return false;
    }
    struct stat st;
    bool bOk = false;
    if (fstat(nFd, &st) != 0) {
        strWhy = "refusing " + path + ": cannot examine it: " + strerror(errno);
    } else if (st.st_uid != geteuid()) {
        strWhy = "refusing " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by the agent's user";
    } else if (fchmod(nFd, 0700) != 0) {
        strWhy = "refusing " + path + ": cannot make it mode 0700: " + strerror(errno);
    } else {
        bOk = true;
    }
    close(nFd);
    return bOk;
}

bool CFileUtil::PrepareOwnFile(const std::string& path, std::string& strWhy)
{
    const std::string strDir = CToolUtil::GetFileDirPath(path);
    const int nDirFd = OpenPrivateDir(strDir, strWhy);
    if (nDirFd < 0) {
        return false;
    }
    const std::string strName = CToolUtil::GetPathName(path);
    // O_NONBLOCK: a FIFO left at the name must not hold the caller until someone reads it.
    const int nFd = openat(nDirFd, strName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0600);
    const int nErr = errno;
    close(nDirFd);
    if (nFd < 0) {
        strWhy = nErr == ELOOP ? path + " is a symbolic link" : "cannot open " + path + ": " + strerror(nErr);
        return false;
    }
    struct stat st;
    bool bOk = false;
    if (fstat(nFd, &st) != 0) {
        strWhy = "cannot examine " + path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        strWhy = path + " is not a regular file";
    } else if (st.st_uid != geteuid()) {
        strWhy = path + " is owned by uid " + std::to_string(st.st_uid);
    } else {
        bOk = true;
    }
    close(nFd);
    return bOk;
}

}  // namespace orv
