// Files, directories and paths on POSIX.
//
// Paths are handled lexically: "absolute" means joined to the working directory and with
// ".", ".." and repeated slashes resolved by text, never by following links.
#include "host/orv/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/hostlib/internal/Hooks.h"
#include "hostagent/hostlib/internal/Path.h"
#include "hostagent/hostlib/internal/Zip.h"

namespace orv {

namespace {

// Resolves ".", ".." and repeated slashes of an absolute path; ".." at the root stays there.
std::string NormaliseAbsolute(const std::string& path)
{
    std::vector<std::string> vecParts;
    for (std::string& strPart : hostagent::PathComponents(path)) {
        if (strPart != "..") {
            vecParts.push_back(std::move(strPart));
        } else if (!vecParts.empty()) {
            vecParts.pop_back();
        }
    }
    if (vecParts.empty()) {
        return "/";
    }
    std::string strOut;
    for (const std::string& strPart : vecParts) {
        strOut += '/';
        strOut += strPart;
    }
    return strOut;
}

std::string CurrentDir()
{
    char* pszCwd = getcwd(nullptr, 0);
    if (pszCwd == nullptr) {
        return "/";
    }
    std::string strCwd(pszCwd);
    free(pszCwd);
    return strCwd;
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

// The directory of an already normalised absolute path ("/" for the root and its children).
std::string ParentOfAbsolute(const std::string& abs)
{
    const size_t nSlash = abs.find_last_of('/');
    if (nSlash == std::string::npos) {
        return std::string();
    }
    return nSlash == 0 ? "/" : abs.substr(0, nSlash);
}

std::string LastOfAbsolute(const std::string& abs)
{
    const size_t nSlash = abs.find_last_of('/');
    return nSlash == std::string::npos ? abs : abs.substr(nSlash + 1);
}

bool StatMode(const std::string& path, mode_t& mode)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        return false;
    }
    mode = st.st_mode;
    return true;
}

// Entries of one directory read per getdents64 call: a directory of a module (a hundred
// entries or a few thousand) comes in one or two calls.
const size_t kDentsBytes = 64 * 1024;

// One record of getdents64.
struct _stDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// The subdirectory `pszName` of `nParentFd`, opened for a removal: never through a link, and
// never into another mount (a file system mounted there, or a bind mount of a directory from
// elsewhere), whose content is not the tree's to remove. A mount point gives -1 with EXDEV.
// openat2 tells a mount point in the one call that opens the directory. Where the kernel has
// no openat2 (before 5.6, or a filter refuses it), another file system is told by its device
// instead, which a bind mount from the same file system does not change.
int OpenSubdirForRemoval(int nParentFd, const char* pszName)
{
    static std::atomic<bool> s_bNoOpenat2{false};
    const int nFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!s_bNoOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = static_cast<__u64>(nFlags);
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
        const int nFd = static_cast<int>(syscall(SYS_openat2, nParentFd, pszName, &how, sizeof(how)));
        if (nFd >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return nFd;
        }
        s_bNoOpenat2.store(true, std::memory_order_relaxed);
    }
    const int nFd = openat(nParentFd, pszName, nFlags);
    if (nFd < 0) {
        return -1;
    }
    struct stat stParent;
    struct stat stChild;
    if (fstat(nParentFd, &stParent) != 0 || fstat(nFd, &stChild) != 0 || stParent.st_dev != stChild.st_dev) {
        close(nFd);
        errno = EXDEV;
        return -1;
    }
    return nFd;
}

// Removes the directory `name` below `nParentFd` with its content. Entries are examined
// without following links and directories are opened with O_NOFOLLOW, so a link (or a
// directory swapped for one meanwhile) is removed itself and its target never touched. The
// walk stops at a mount point below the directory: what is mounted there stays, and so the
// removal fails. The directory is read with getdents64 straight from its descriptor, in big
// batches, and each entry removed relative to that descriptor: no stream, no path, no status
// call where the entry's type comes with it.
bool RemoveTreeAt(int nParentFd, const char* pszName, bool bTop)
{
    const int nFd = bTop ? openat(nParentFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : OpenSubdirForRemoval(nParentFd, pszName);
    if (nFd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            // No directory (any more): a link or a file is removed itself.
            return unlinkat(nParentFd, pszName, 0) == 0 || errno == ENOENT;
        }
        return errno == ENOENT;
    }
    std::unique_ptr<char[]> pBuf(new (std::nothrow) char[kDentsBytes]);
    bool bOk = pBuf != nullptr;
    // Whatever cannot be removed, the rest still is: the loop ends only with the listing.
    while (pBuf != nullptr) {
        const ssize_t nRead = getdents64(nFd, pBuf.get(), kDentsBytes);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            bOk = bOk && nRead == 0;
            break;
        }
        for (ssize_t nAt = 0; nAt < nRead;) {
            const _stDirent64* pEntry = reinterpret_cast<const _stDirent64*>(pBuf.get() + nAt);
            nAt += pEntry->d_reclen;
            const char* pszEntry = pEntry->d_name;
            if (pszEntry[0] == '.' && (pszEntry[1] == '\0' || (pszEntry[1] == '.' && pszEntry[2] == '\0'))) {
                continue;
            }
            // The type comes with the entry on the usual file systems: a status call for each
            // entry would cost a system call that rm(1) does not make. Only where the file
            // system does not tell is the entry examined, never following a link.
            bool bDir = pEntry->d_type == DT_DIR;
            if (pEntry->d_type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(nFd, pszEntry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    bOk = bOk && errno == ENOENT;
                    continue;
                }
                bDir = S_ISDIR(st.st_mode);
            }
            if (bDir) {
                bOk = RemoveTreeAt(nFd, pszEntry, false) && bOk;
            } else if (unlinkat(nFd, pszEntry, 0) != 0) {
                if (errno == EISDIR) {
                    bOk = RemoveTreeAt(nFd, pszEntry, false) && bOk;  // a directory by now
                } else if (errno != ENOENT) {
                    bOk = false;
                }
            }
        }
    }
    pBuf.reset();
    close(nFd);
    if (unlinkat(nParentFd, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        bOk = false;
    }
    return bOk;
}

std::vector<std::string> ListChildren(const std::string& dir, bool bDirs)
{
    std::vector<std::string> vecPaths;
    if (dir.empty()) {
        return vecPaths;
    }
    DIR* pDir = opendir(dir.c_str());
    if (pDir == nullptr) {
        return vecPaths;
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName == "." || strName == "..") {
            continue;
        }
        const std::string strPath = JoinPath(dir, strName);
        mode_t mode = 0;
        if (!StatMode(strPath, mode)) {
            continue;  // a dangling link or an entry gone meanwhile is neither kind
        }
        if (bDirs ? S_ISDIR(mode) : S_ISREG(mode)) {
            vecPaths.push_back(strPath);
        }
    }
    closedir(pDir);
    // All paths share the directory prefix, so sorting them sorts by name, byte-wise.
    std::sort(vecPaths.begin(), vecPaths.end());
    return vecPaths;
}

// Replaces the entry `strName` of the directory `nDirFd` with `data` so that a reader at any
// moment, or the file left by a crash or a full disk, is the old file or the new one, never a
// part: the bytes go to a temporary file beside it, take over the old file's owner and mode,
// reach the disk, and are renamed over it. Only a regular file (or nothing) is replaced: a
// link at the name is refused, never followed.
bool ReplaceInDir(int nDirFd, const std::string& strName, const std::string& data)
{
    struct stat stOld;
    const bool bHaveOld = fstatat(nDirFd, strName.c_str(), &stOld, AT_SYMLINK_NOFOLLOW) == 0;
    if (bHaveOld && !S_ISREG(stOld.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string strTmp;
    int fd = -1;
    for (unsigned nTry = 0; fd < 0 && nTry < 100; ++nTry) {
        char szSuffix[32];
        snprintf(szSuffix, sizeof(szSuffix), ".%d.%u.%lx", static_cast<int>(getpid()), nTry,
                 static_cast<unsigned long>(random()));
        strTmp = strName + szSuffix;
        fd = openat(nDirFd, strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool bOk = hostagent::WriteAll(fd, data.data(), data.size());
    if (bOk && bHaveOld) {
        struct stat stTmp;
        bOk = fstat(fd, &stTmp) == 0;
        if (bOk && (stTmp.st_uid != stOld.st_uid || stTmp.st_gid != stOld.st_gid)) {
            bOk = fchown(fd, stOld.st_uid, stOld.st_gid) == 0;
        }
        bOk = bOk && fchmod(fd, stOld.st_mode & 07777) == 0;
    }
    bOk = bOk && fsync(fd) == 0;
    if (close(fd) != 0) {
        bOk = false;
    }
    bOk = bOk && renameat(nDirFd, strTmp.c_str(), nDirFd, strName.c_str()) == 0;
    if (!bOk) {
        unlinkat(nDirFd, strTmp.c_str(), 0);
    }
    return bOk;
}

// ReplaceInDir for a path, from its directory.
bool ReplaceFileAtomically(const std::string& path, const std::string& data)
{
    const size_t nSlash = path.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : path.substr(0, nSlash);
    const int nDirFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDirFd < 0) {
        return false;
    }
    const bool bOk = ReplaceInDir(nDirFd, nSlash == std::string::npos ? path : path.substr(nSlash + 1), data);
    close(nDirFd);
    return bOk;
}

}  // namespace

// ---- CFileUtil ----

bool CFileUtil::IsFile(const std::string& path)
{
    mode_t mode = 0;
    return StatMode(hostagent::hooks::MapPath(path), mode) && S_ISREG(mode);
}

unsigned long long CFileUtil::GetFileSize(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || st.st_size < 0) {
        return 0;
    }
    return static_cast<unsigned long long>(st.st_size);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, unsigned long long nLimit)
{
    out.clear();
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(path, st);
    if (nFd < 0) {
        return false;
    }
    const bool bOk = hostagent::ReadToLimit(nFd, out, nLimit);
    close(nFd);
    return bOk;
}

bool CFileUtil::RemoveFile(const std::string& path)
{
    return !path.empty() && unlink(path.c_str()) == 0;
}

bool CFileUtil::RemoveFileAt(int nDirFd, const std::string& strName)
{
    return !strName.empty() && unlinkat(nDirFd, strName.c_str(), 0) == 0;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& bytes, bool bAppend)
{
    if (path.empty()) {
        return false;
    }
    const int nFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (bAppend ? O_APPEND : O_TRUNC);
    const int nFd = open(path.c_str(), nFlags, 0644);
    if (nFd < 0) {
        return false;
    }
    bool bOk = hostagent::WriteAll(nFd, bytes.data(), bytes.size());
    // A full disk may only show at close.
    if (close(nFd) != 0) {
        bOk = false;
    }
    return bOk;
}

void CFileUtil::CloseFd(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

bool CFileUtil::IsSameFile(int nFdA, int nFdB)
{
    struct stat stA;
    struct stat stB;
    return fstat(nFdA, &stA) == 0 && fstat(nFdB, &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

bool CFileUtil::ReplaceFile(const std::string& path, const std::string& bytes)
{
    if (path.empty()) {
        return false;
    }
    // A link stays a link: renamed over, it would become a regular file and leave the file it
    // names unchanged. The file it leads to is replaced instead, from its own directory, where
    // the rename is atomic.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* pszTarget = realpath(path.c_str(), nullptr);
        if (pszTarget == nullptr) {
            return false;  // a dangling link or a loop: nothing to replace
        }
        const std::string strTarget(pszTarget);
        free(pszTarget);
        return ReplaceFileAtomically(strTarget, bytes);
    }
    return ReplaceFileAtomically(path, bytes);
}

bool CFileUtil::ReplaceFileAt(int nDirFd, const std::string& strName, const std::string& bytes)
{
    return !strName.empty() && strName.find('/') == std::string::npos && ReplaceInDir(nDirFd, strName, bytes);
}

// ---- LinuxFileOperator ----

bool LinuxFileOperator::WriteFile(const std::string& path, const std::string& text, bool bTruncate)
{
    if (path.empty()) {
        return false;
    }
    if (hostagent::hooks::WriteFails(path)) {
        errno = EIO;
        return false;
    }
    const std::string strPath = hostagent::hooks::MapPath(path);
    const int nFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (bTruncate ? O_TRUNC : O_APPEND);
    const int nFd = open(strPath.c_str(), nFlags, 0644);
    if (nFd < 0) {
        return false;
    }
    // Zero bytes are not written at all: for a tracefs file the truncation is the clearing.
    bool bOk = text.empty() || hostagent::WriteAll(nFd, text.data(), text.size());
    // A full disk may only show at close.
    if (close(nFd) != 0) {
        bOk = false;
    }
    return bOk;
}

// ---- CFileInfo ----

CFileInfo::CFileInfo(const std::string& path) : m_strPath(path) {}

std::string CFileInfo::absoluteFilePath() const
{
    return CToolUtil::GetAbsolutePath(m_strPath);
}

std::string CFileInfo::absolutePath() const
{
    return ParentOfAbsolute(absoluteFilePath());
}

std::string CFileInfo::fileName() const
{
    return LastOfAbsolute(absoluteFilePath());
}

std::string CFileInfo::GetParentDir() const
{
    return absolutePath();
}

// ---- CDirUtil ----

bool CDirUtil::IsDir(const std::string& path)
{
    mode_t mode = 0;
    return StatMode(path, mode) && S_ISDIR(mode);
}

bool CDirUtil::MakeDir(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    if (mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    return errno == EEXIST && IsDir(path);
}

bool CDirUtil::MakeDirPath(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    // Create each ancestor in turn; one that exists already is fine.
    for (size_t nSlash = path.find('/', 1); nSlash != std::string::npos; nSlash = path.find('/', nSlash + 1)) {
        if (path[nSlash - 1] == '/') {
            continue;
        }
        mkdir(path.substr(0, nSlash).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
    return IsDir(path);
}

bool CDirUtil::RemoveDir(const std::string& path)
{
    return !path.empty() && RemoveDirAt(AT_FDCWD, path, path);
}

bool CDirUtil::RemoveDirAt(int nDirFd, const std::string& strName, const std::string& strShown)
{
    if (strName.empty()) {
        return false;
    }
    struct stat st;
    if (fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;  // nothing left to remove
    }
    if (S_ISLNK(st.st_mode)) {
        return unlinkat(nDirFd, strName.c_str(), 0) == 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (!RemoveTreeAt(nDirFd, strName.c_str(), true)) {
        return false;
    }
    hostagent::hooks::NotifyStep("removed", strShown);
    return true;
}

std::string CDirUtil::MakeFreshDir(const std::string& parent)
{
    if (parent.empty()) {
        return std::string();
    }
    std::string strTemplate = JoinPath(parent, std::string(zipshared::kScratchDirPrefix) + "XXXXXX");
    return mkdtemp(&strTemplate[0]) != nullptr ? strTemplate : std::string();
}

std::vector<std::string> CDirUtil::GetChildDirPath(const std::string& dir)
{
    return ListChildren(dir, true);
}

std::vector<std::string> CDirUtil::GetChildFilePath(const std::string& dir)
{
    return ListChildren(dir, false);
}

// ---- CDirCom ----

CDirCom::CDirCom(const std::string& path) : m_strPath(CToolUtil::GetAbsolutePath(path)) {}

bool CDirCom::cdUp()
{
    if (m_strPath.empty() || m_strPath == "/") {
        return false;
    }
    m_strPath = ParentOfAbsolute(m_strPath);
    return true;
}

std::string CDirCom::absoluteFilePath(const std::string& name) const
{
    if (!name.empty() && name[0] == '/') {
        return NormaliseAbsolute(name);
    }
    return NormaliseAbsolute(m_strPath + "/" + name);
}

// ---- CToolUtil ----

std::string CToolUtil::GetApplicationDirPath()
{
    const std::string strAppDir = hostagent::Settings().strAppDir;
    if (!strAppDir.empty()) {
        return GetAbsolutePath(strAppDir);
    }
    char szExe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (n <= 0) {
        return std::string();
    }
    return ParentOfAbsolute(std::string(szExe, static_cast<size_t>(n)));
}

std::string CToolUtil::GetAbsolutePath(const std::string& path)
{
    if (path.empty()) {
        return std::string();  // no path names nothing, not the working directory
    }
    if (path[0] == '/') {
        return NormaliseAbsolute(path);
    }
    return NormaliseAbsolute(CurrentDir() + "/" + path);
}

std::string CToolUtil::GetFileDirPath(const std::string& path)
{
    // As dirname(1): trailing slashes do not count, and no slash at all means ".".
    size_t nEnd = path.find_last_not_of('/');
    if (nEnd == std::string::npos) {
        return path.empty() ? "." : "/";
    }
    const size_t nSlash = path.find_last_of('/', nEnd);
    if (nSlash == std::string::npos) {
        return ".";
    }
    const size_t nDirEnd = path.find_last_not_of('/', nSlash);
    if (nDirEnd == std::string::npos) {
        return "/";
    }
    return path.substr(0, nDirEnd + 1);
}

std::string CToolUtil::GetPathName(const std::string& path)
{
    const size_t nEnd = path.find_last_not_of('/');
    if (nEnd == std::string::npos) {
        return std::string();  // "" or the root: no name
    }
    const size_t nSlash = path.find_last_of('/', nEnd);
    const size_t nStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    return path.substr(nStart, nEnd + 1 - nStart);
}

void CToolUtil::sleep(unsigned int nSeconds)
{
    const unsigned long long nMs = static_cast<unsigned long long>(nSeconds) * 1000ULL;
    hostagent::hooks::Pause(static_cast<unsigned int>(std::min<unsigned long long>(nMs, UINT_MAX)));
}

void CToolUtil::msleep(unsigned int nMilliseconds)
{
    hostagent::hooks::Pause(nMilliseconds);
}

// ---- CSleepUtil ----

void CSleepUtil::SleepToLimitCpu()
{
    // Long enough for the scheduler to run others between two heavy steps, short enough to
    // go unnoticed in a command's run.
    const unsigned int kLimitCpuPauseMs = 200;
    hostagent::hooks::Pause(kLimitCpuPauseMs);
}

}  // namespace orv
