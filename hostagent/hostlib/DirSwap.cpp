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

// The names in `dir` without "." and "..".
bool ListNames(const std::string& dir, std::vector<std::string>& vecNames)
{
    DIR* pDir = opendir(dir.c_str());
    if (pDir == nullptr) {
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

bool CDirUtil::LinkMissing(const std::string& from, const std::string& to)
{
    std::vector<std::string> vecNames;
    if (!ListNames(from, vecNames)) {
        LogFailure(__LINE__, "list", from);
        return false;
    }
    for (const std::string& strName : vecNames) {
        const std::string strFrom = from + "/" + strName;
        const std::string strTo = to + "/" + strName;
        struct stat stFrom;
        struct stat stTo;
        if (lstat(strFrom.c_str(), &stFrom) != 0) {
            LogFailure(__LINE__, "examine", strFrom);
            return false;
        }
        const bool bThere = lstat(strTo.c_str(), &stTo) == 0;
        if (S_ISDIR(stFrom.st_mode)) {
            if (bThere && !S_ISDIR(stTo.st_mode)) {
                continue;  // the new tree's own entry wins
            }
            if (!bThere && mkdir(strTo.c_str(), stFrom.st_mode & 07777) != 0) {
                LogFailure(__LINE__, "make", strTo);
                return false;
            }
            if (!LinkMissing(strFrom, strTo)) {
                return false;
            }
        } else if (!bThere && S_ISREG(stFrom.st_mode) && link(strFrom.c_str(), strTo.c_str()) != 0) {
            LogFailure(__LINE__, "link", strTo);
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
