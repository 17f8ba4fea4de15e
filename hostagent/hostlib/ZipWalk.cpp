// The folder walk that collects what goes into an archive of a folder: without following
// links, taking in only regular files, directories and links, and staying out of the file
// systems of kernel interfaces.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/hostlib/internal/Zip.h"

namespace orv {
using namespace zipshared;
namespace {

// File systems that hold kernel interfaces rather than files: their sizes are made up and
// reading them can block, fail or never end, so a folder walk does not go into them.
bool IsKernelFileSystem(int fd)
{
    struct statfs sfs;
    if (fstatfs(fd, &sfs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(sfs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
        return true;
    default:
        return false;
    }
}

// The smallest room an entry can take in an archive: its local and central headers, each
// with the name, and its data at the best deflate ratio.
long long MinEntrySize(const _stZipEntry& entry)
{
    long long nData = 0;
    if (entry.enKind == ENTRY_FILE) {
        nData = entry.nSize / kMaxDeflateRatio;
    } else if (entry.enKind == ENTRY_LINK) {
        nData = static_cast<long long>(entry.strLinkTarget.size());
    }
    return 30 + 46 + 2 * static_cast<long long>(entry.strName.size()) + nData;
}

class CFolderWalk {
public:
    CFolderWalk(long long nLimit, const std::set<std::pair<dev_t, ino_t>>& setSkip) : m_nLimit(nLimit), m_setSkip(setSkip) {}

    // Collects the folder's entries, its own first, named below its base name (none for
    // "/"). False when the folder cannot be read, or when the archive is sure to exceed
    // the limit: then MinSize() is past it.
    bool Run(const std::string& strRoot, std::vector<_stZipEntry>& vecOut)
    {
        // The folder itself is what the caller named, so a link to it is followed.
        int fd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            LogFailure(__LINE__, "zip: cannot open folder %s: %s", strRoot, strerror(errno));
            CloseFd(fd);
            return false;
        }
        const std::string strBase = CToolUtil::GetPathName(strRoot);
        _stPendingDir root;
        root.strPath = strRoot == "/" ? std::string() : strRoot;
        root.strName = strBase.empty() ? std::string() : strBase + "/";
        root.st = st;
        root.bNewFileSystem = true;
        const bool bOk = Visit(root, fd, vecOut);
        CloseFd(fd);
        if (!bOk) {
            return false;
        }
        while (!m_vecStack.empty() && !OverLimit()) {
            _stPendingDir dir = std::move(m_vecStack.back());
            m_vecStack.pop_back();
            const std::string strPath = dir.strPath.empty() ? "/" : dir.strPath;
            fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat stNow;
            if (fd < 0 || fstat(fd, &stNow) != 0 || stNow.st_dev != dir.st.st_dev || stNow.st_ino != dir.st.st_ino) {
                // Gone or replaced since it was listed: what is there now was never seen.
                CLogMessage::GetInstance()->log(ORV_LOG_TRACE, kLogFile, __LINE__,
                                                "zip: %s changed while zipping, left out", strPath.c_str());
                CloseFd(fd);
                continue;
            }
            Visit(dir, fd, vecOut);
            CloseFd(fd);
        }
        return !OverLimit();
    }

    bool OverLimit() const { return m_nMinSize > m_nLimit; }
    long long MinSize() const { return m_nMinSize; }

private:
    struct _stPendingDir {
        std::string strPath;  // empty for "/"
        std::string strName;  // empty for the root of "/"
        struct stat st;
        bool bNewFileSystem = false;  // the walk's start, or a mount point
    };

    void Add(_stZipEntry&& entry, std::vector<_stZipEntry>& vecOut)
    {
        m_nMinSize += MinEntrySize(entry);
        vecOut.push_back(std::move(entry));
    }

    // Emits the directory's own entry and its files and links, and queues its directories.
    bool Visit(const _stPendingDir& dir, int fd, std::vector<_stZipEntry>& vecOut)
    {
        if (!dir.strName.empty()) {
            _stZipEntry entry;
            entry.enKind = ENTRY_DIR;
            entry.strPath = dir.strPath;
            entry.strName = dir.strName;
            entry.nMode = dir.st.st_mode;
            entry.nMtime = dir.st.st_mtime;
            Add(std::move(entry), vecOut);
        }
        // A directory met twice (a bind mount of one of its parents) would never end.
        if (!m_setVisited.insert(std::make_pair(dir.st.st_dev, dir.st.st_ino)).second ||
            (dir.bNewFileSystem && IsKernelFileSystem(fd))) {
            return true;
        }
        const int fdList = dup(fd);
        DIR* pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
        if (pDir == nullptr) {
            if (fdList >= 0) {
                close(fdList);
            }
            LogFailure(__LINE__, "zip: cannot list %s: %s", dir.strPath, strerror(errno));
            return false;
        }
        std::vector<std::string> vecNames;
        while (struct dirent* pEntry = readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
                vecNames.emplace_back(pEntry->d_name);
            }
        }
        closedir(pDir);
        std::sort(vecNames.begin(), vecNames.end());

        std::vector<_stPendingDir> vecSubDirs;
        for (const std::string& strName : vecNames) {
            struct stat st;
            if (fstatat(fd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                m_setSkip.count(std::make_pair(st.st_dev, st.st_ino)) != 0) {
                continue;
            }
            const std::string strPath = dir.strPath + "/" + strName;
            if (S_ISDIR(st.st_mode)) {
                _stPendingDir sub;
                sub.strPath = strPath;
                sub.strName = dir.strName + strName + "/";
                sub.st = st;
                sub.bNewFileSystem = st.st_dev != dir.st.st_dev;
                vecSubDirs.push_back(std::move(sub));
                continue;
            }
            _stZipEntry entry;
            entry.strPath = strPath;
            entry.strName = dir.strName + strName;
            entry.nMode = st.st_mode;
            entry.nMtime = st.st_mtime;
            entry.dev = st.st_dev;
            entry.ino = st.st_ino;
            if (S_ISREG(st.st_mode)) {
                entry.enKind = ENTRY_FILE;
                entry.nSize = st.st_size;
            } else if (S_ISLNK(st.st_mode)) {
                entry.enKind = ENTRY_LINK;
                if (!ReadLink(fd, strName, entry.strLinkTarget)) {
                    continue;
                }
            } else {
                continue;  // FIFOs, sockets and devices: reading them blocks or never ends
            }
            Add(std::move(entry), vecOut);
            if (OverLimit()) {
                return true;
            }
        }
        // Reversed onto the stack so that they come off it in name order.
        for (auto it = vecSubDirs.rbegin(); it != vecSubDirs.rend(); ++it) {
            m_vecStack.push_back(std::move(*it));
        }
        return true;
    }

    static bool ReadLink(int fd, const std::string& strName, std::string& strTarget)
    {
        char szBuf[PATH_MAX];
        const ssize_t n = readlinkat(fd, strName.c_str(), szBuf, sizeof(szBuf));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(szBuf)) {
            return false;
        }
        strTarget.assign(szBuf, static_cast<size_t>(n));
        return true;
    }

    long long m_nLimit;
    const std::set<std::pair<dev_t, ino_t>>& m_setSkip;
    std::vector<_stPendingDir> m_vecStack;
    std::set<std::pair<dev_t, ino_t>> m_setVisited;
    long long m_nMinSize = 22;  // the end-of-archive record
};

}  // namespace

bool zipshared::WalkFolder(const std::string& strRoot, long long nLimit,
                           const std::set<std::pair<dev_t, ino_t>>& setSkip, std::vector<_stZipEntry>& vecOut,
                           long long& nMinSize)
{
    CFolderWalk walk(nLimit, setSkip);
    const bool bOk = walk.Run(strRoot, vecOut);
    nMinSize = walk.MinSize();
    return bOk;
}

}  // namespace orv
