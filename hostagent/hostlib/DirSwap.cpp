// The stand-in host's whole-directory moves, for installs that put a module in place only
// once it is complete: rename, an exchange in one step, hard-linking what a new tree lacks
// of an old one, and the canonical form of a path.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "hostagent/hostlib/internal/Hooks.h"

namespace orv {

namespace {

void LogFailure(int nLine, const std::string& strWhat, const std::string& strPath)
{
    CLogMessage::GetInstance()->log(ORV_LOG_FAILURE, "DirSwap", nLine, "%s %s: %s", strWhat.c_str(), strPath.c_str(),
                                    strerror(errno));
}

// The names in the directory `nDirFd` without "." and "..".
bool ListNames(int nDirFd, std::vector<std::string>& vecNames)
{
    const int nFd = openat(nDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* pDir = nFd < 0 ? nullptr : fdopendir(nFd);
    if (pDir == nullptr) {
        if (nFd >= 0) {
            close(nFd);
        }
        return false;
    }
    while (dirent* pEntry = readdir(pDir)) {
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
            vecNames.push_back(pEntry->d_name);
        }
    }
    closedir(pDir);
    return true;
}

}  // namespace

bool CDirUtil::MoveDir(const std::string& from, const std::string& to)
{
    return MoveDirAt(AT_FDCWD, from, AT_FDCWD, to, to);
}

bool CDirUtil::ExchangeDirs(const std::string& a, const std::string& b)
{
    return ExchangeDirsAt(AT_FDCWD, a, AT_FDCWD, b, b);
}

bool CDirUtil::MoveDirAt(int nFromFd, const std::string& from, int nToFd, const std::string& to,
                         const std::string& strShown)
{
    // RENAME_NOREPLACE: an empty directory at `to` would otherwise be replaced silently.
    if (renameat2(nFromFd, from.c_str(), nToFd, to.c_str(), RENAME_NOREPLACE) == 0) {
        hostagent::hooks::NotifyStep("swapped", strShown);
        return true;
    }
    LogFailure(__LINE__, "rename " + from + " to", strShown);
    return false;
}

bool CDirUtil::ExchangeDirsAt(int nFdA, const std::string& a, int nFdB, const std::string& b,
                              const std::string& strShown)
{
    hostagent::hooks::NotifyStep("swapping", strShown);
    if (renameat2(nFdA, a.c_str(), nFdB, b.c_str(), RENAME_EXCHANGE) == 0) {
        hostagent::hooks::NotifyStep("swapped", strShown);
        return true;
    }
    LogFailure(__LINE__, "exchange " + a + " with", strShown);
    return false;
}

bool CDirUtil::LinkMissingAt(int nFromFd, int nToFd, const std::string& from, const std::string& to)
{
    std::vector<std::string> vecNames;
    if (!ListNames(nFromFd, vecNames)) {
        LogFailure(__LINE__, "list", from);
        return false;
    }
    for (const std::string& strName : vecNames) {
        const char* pszName = strName.c_str();
        struct stat stFrom;
        struct stat stTo;
        if (fstatat(nFromFd, pszName, &stFrom, AT_SYMLINK_NOFOLLOW) != 0) {
            LogFailure(__LINE__, "examine", from + "/" + strName);
            return false;
        }
        const bool bThere = fstatat(nToFd, pszName, &stTo, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(stFrom.st_mode)) {
            if (bThere && !S_ISDIR(stTo.st_mode)) {
                continue;  // the new tree's own entry wins
            }
            if (!bThere && mkdirat(nToFd, pszName, stFrom.st_mode & 07777) != 0) {
                LogFailure(__LINE__, "make", to + "/" + strName);
                return false;
            }
            const int nSubFrom = openat(nFromFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int nSubTo = openat(nToFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool bOk = nSubFrom >= 0 && nSubTo >= 0 &&
                             LinkMissingAt(nSubFrom, nSubTo, from + "/" + strName, to + "/" + strName);
            if (nSubFrom < 0 || nSubTo < 0) {
                LogFailure(__LINE__, "open", (nSubFrom < 0 ? from : to) + "/" + strName);
            }
            for (int nFd : {nSubFrom, nSubTo}) {
                if (nFd >= 0) {
                    close(nFd);
                }
            }
            if (!bOk) {
                return false;
            }
        } else if (!bThere && S_ISREG(stFrom.st_mode) && linkat(nFromFd, pszName, nToFd, pszName, 0) != 0) {
            LogFailure(__LINE__, "link", to + "/" + strName);
            return false;
        }
    }
    return true;
}

std::string CToolUtil::GetCanonicalPath(const std::string& path)
{
    char* psz = realpath(path.c_str(), nullptr);
    if (psz == nullptr) {
        return std::string();
    }
    std::string strPath(psz);
    free(psz);
    return strPath;
}

}  // namespace orv
