// File operations that must hold against what other users put at a path: reading only the
// tail a caller needs, and preparing a fixed file for a program to write by its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "host/orv/FileUtil.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/internal/Io.h"

namespace orv {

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
    _stTrustedOpen how;
    how.enKind = TRUSTED_DIR;
    how.nOpenFlags = O_CREAT | O_NOFOLLOW;
    const int nFd = CTrustedPath::Open(path, how, strWhy);
    if (nFd < 0) {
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
    _stTrustedOpen how;
    how.nOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    how.bMakeDirs = true;
    const int nFd = CTrustedPath::Open(path, how, strWhy);
    if (nFd < 0) {
        return false;
    }
    close(nFd);
    return true;
}

}  // namespace orv
