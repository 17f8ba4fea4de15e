// Zip archives for the stand-in host, through libzip.
//
// Writing: libzip builds the whole archive inside zip_close(), so the archive file is a
// libzip source of our own that writes to a temporary file beside the destination and
// refuses every byte past the caller's limit; nothing larger than the limit ever reaches
// the disk, and the temporary file is renamed over the destination only when complete.
// A folder is walked before zip_close() without following links and with only regular
// files, directories and links taken in; each file is opened again when its turn comes,
// without following links, and must still be the file the walk saw.
//
// Reading: every entry is written below the destination through directory descriptors
// opened one component at a time without following links; a link met on the way is
// followed only while it stays below the destination.
#include "host/orv/ZipUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "host/orv/Log.h"
#include "hostagent/internal/Io.h"

namespace orv {
namespace {

const char* const kLogFile = "ZipUtil";

// zlib's level 6: the usual balance, and what zip(1) uses by default.
const zip_uint32_t kDeflateLevel = 6;

// What a limit below 0 means: none.
const long long kNoLimit = LLONG_MAX;

// Links followed while resolving one path during an unpack, as the kernel allows.
const int kMaxLinkHops = 40;

// Deflate never shrinks data by more than about 1032:1, so a file's stored form takes at
// least its size divided by this; the walk uses it to stop early on hopeless folders.
const long long kMaxDeflateRatio = 1040;

void LogFailure(int nLine, const char* pszFormat, const std::string& a, const std::string& b = std::string())
{
    CLogMessage::GetInstance()->log(ORV_LOG_FAILURE, kLogFile, nLine, pszFormat, a.c_str(), b.c_str());
}

void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Writes all of `len` bytes at the file position; false on any error.
bool PwriteAll(int fd, const char* p, size_t len, off_t off)
{
    while (len > 0) {
        const ssize_t n = pwrite(fd, p, len, off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

std::string BaseName(const std::string& path)
{
    const size_t nEnd = path.find_last_not_of('/');
    if (nEnd == std::string::npos) {
        return std::string();
    }
    const size_t nSlash = path.find_last_of('/', nEnd);
    return path.substr(nSlash == std::string::npos ? 0 : nSlash + 1, nSlash == std::string::npos ? nEnd + 1 : nEnd - nSlash);
}

std::string DirName(const std::string& path)
{
    const size_t nSlash = path.find_last_of('/');
    if (nSlash == std::string::npos) {
        return ".";
    }
    return nSlash == 0 ? "/" : path.substr(0, nSlash);
}

// A name unique in this process, for temporary files beside their final one.
std::string TempName(const char* pszTag)
{
    static std::atomic<unsigned long> s_nCounter{0};
    return std::string(".tvx-") + pszTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++s_nCounter);
}

// ---- the archive file ----

// A writable libzip source over a temporary file beside the destination. Writes that
// would take the file past `m_nCap` bytes fail, so libzip's zip_close() fails and rolls
// back; the size that was about to be reached is kept for the caller.
class CArchiveFile {
public:
    CArchiveFile() { zip_error_init(&m_error); }
    ~CArchiveFile()
    {
        Discard();
        zip_error_fini(&m_error);
    }

    // Creates the temporary file; false when the destination's directory cannot take it.
    bool Create(const std::string& zip, long long nCap)
    {
        m_strZip = zip;
        m_nCap = nCap;
        std::string strTemplate = DirName(zip) + "/" + TempName("zip") + ".XXXXXX";
        m_nFd = mkostemp(&strTemplate[0], O_CLOEXEC);
        if (m_nFd < 0) {
            return false;
        }
        m_strTemp = strTemplate;
        struct stat st;
        if (fstat(m_nFd, &st) != 0) {
            return false;
        }
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        return true;
    }

    dev_t Dev() const { return m_dev; }
    ino_t Ino() const { return m_ino; }
    bool OverCap() const { return m_bOverCap; }
    long long Reached() const { return m_nReached; }

    // Opens a new, empty archive on this file; null on failure.
    zip_t* Open()
    {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* pSource = zip_source_function_create(&CArchiveFile::Callback, this, &error);
        zip_t* pZip = nullptr;
        if (pSource != nullptr) {
            pZip = zip_open_from_source(pSource, ZIP_CREATE | ZIP_TRUNCATE, &error);
            if (pZip == nullptr) {
                zip_source_free(pSource);
            }
        }
        zip_error_fini(&error);
        return pZip;
    }

    // Removes the temporary file unless it was committed.
    void Discard()
    {
        CloseFd(m_nFd);
        if (!m_strTemp.empty()) {
            unlink(m_strTemp.c_str());
            m_strTemp.clear();
        }
    }

private:
    static zip_int64_t Callback(void* pState, void* pData, zip_uint64_t nLen, zip_source_cmd_t cmd)
    {
        return static_cast<CArchiveFile*>(pState)->OnCommand(pData, nLen, cmd);
    }

    zip_int64_t Fail(int nZipError)
    {
        zip_error_set(&m_error, nZipError, errno);
        return -1;
    }

    zip_int64_t OnCommand(void* pData, zip_uint64_t nLen, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
        case ZIP_SOURCE_STAT:
            // The archive is always new: report it missing so libzip starts an empty one.
            zip_error_set(&m_error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 1;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, pData, nLen);
        case ZIP_SOURCE_OPEN:
            m_nReadPos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (m_nFd < 0) {
                return Fail(ZIP_ER_READ);
            }
            const ssize_t n = pread(m_nFd, pData, nLen, m_nReadPos);
            if (n < 0) {
                return Fail(ZIP_ER_READ);
            }
            m_nReadPos += n;
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t nPos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(m_nReadPos),
                                                                    static_cast<zip_uint64_t>(m_nEnd), pData, nLen,
                                                                    &m_error);
            if (nPos < 0) {
                return -1;
            }
            m_nReadPos = nPos;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_nReadPos;
        case ZIP_SOURCE_BEGIN_WRITE:
            if (m_nFd < 0 || ftruncate(m_nFd, 0) != 0) {
                return Fail(ZIP_ER_WRITE);
            }
            m_nPos = 0;
            m_nEnd = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            const long long nNewEnd = std::max(m_nEnd, m_nPos + static_cast<long long>(nLen));
            if (nNewEnd > m_nCap) {
                m_bOverCap = true;
                m_nReached = nNewEnd;
                errno = EFBIG;
                return Fail(ZIP_ER_WRITE);
            }
            if (!PwriteAll(m_nFd, static_cast<const char*>(pData), nLen, m_nPos)) {
                return Fail(ZIP_ER_WRITE);
            }
            m_nPos += static_cast<long long>(nLen);
            m_nEnd = nNewEnd;
            return static_cast<zip_int64_t>(nLen);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t nPos = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(m_nPos),
                                                                    static_cast<zip_uint64_t>(m_nEnd), pData, nLen,
                                                                    &m_error);
            if (nPos < 0) {
                return -1;
            }
            m_nPos = nPos;
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return m_nPos;
        case ZIP_SOURCE_COMMIT_WRITE:
            // The written length is the archive; nothing past it may linger.
            if (ftruncate(m_nFd, m_nEnd) != 0 || rename(m_strTemp.c_str(), m_strZip.c_str()) != 0) {
                return Fail(ZIP_ER_RENAME);
            }
            m_strTemp.clear();
            m_nReached = m_nEnd;
            CloseFd(m_nFd);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            Discard();
            return 0;
        case ZIP_SOURCE_FREE:
            return 0;
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    std::string m_strZip;
    std::string m_strTemp;
    int m_nFd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    long long m_nCap = 0;
    long long m_nPos = 0;
    long long m_nEnd = 0;
    long long m_nReadPos = 0;
    long long m_nReached = 0;
    bool m_bOverCap = false;
    zip_error_t m_error;
};

// ---- what goes into an archive ----

enum _enEntryKind { ENTRY_DIR, ENTRY_FILE, ENTRY_LINK };

struct _stZipEntry {
    _enEntryKind enKind = ENTRY_FILE;
    std::string strPath;    // on disk
    std::string strName;    // in the archive; directories end in "/"
    mode_t nMode = 0;       // the full st_mode
    time_t nMtime = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    long long nSize = 0;
    std::string strLinkTarget;
    // A file the caller named itself, not one a walk found: links are followed and it is
    // read to its end, whatever size it reports (files under /proc report 0).
    bool bNamed = false;
    // For named files: the bytes all of them may still deliver together (null: no limit).
    long long* pnBudget = nullptr;
};

// A readable libzip source for one file. The file is opened only when libzip gets to it,
// so an archive of many files holds one descriptor at a time. For a file a walk found,
// exactly the size the walk saw is delivered: a file that grew is cut there, one that
// shrank or vanished (logs rotate) is filled with zero bytes, so the entry agrees with
// the size declared to libzip and the walk's size estimate; such a file is logged. A
// named file is read to its end and must be readable.
class CFileSource {
public:
    explicit CFileSource(const _stZipEntry& entry) : m_entry(entry) { zip_error_init(&m_error); }
    ~CFileSource()
    {
        CloseFd(m_nFd);
        zip_error_fini(&m_error);
    }

    static zip_int64_t Callback(void* pState, void* pData, zip_uint64_t nLen, zip_source_cmd_t cmd)
    {
        CFileSource* pThis = static_cast<CFileSource*>(pState);
        if (cmd == ZIP_SOURCE_FREE) {
            delete pThis;
            return 0;
        }
        return pThis->OnCommand(pData, nLen, cmd);
    }

private:
    zip_int64_t OnCommand(void* pData, zip_uint64_t nLen, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* pStat = ZIP_SOURCE_GET_ARGS(zip_stat_t, pData, nLen, &m_error);
            if (pStat == nullptr) {
                return -1;
            }
            zip_stat_init(pStat);
            pStat->mtime = m_entry.nMtime;
            pStat->valid |= ZIP_STAT_MTIME;
            if (!m_entry.bNamed) {
                pStat->size = static_cast<zip_uint64_t>(m_entry.nSize);
                pStat->valid |= ZIP_STAT_SIZE;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, pData, nLen);
        case ZIP_SOURCE_OPEN:
            m_nDone = 0;
            if (!OpenFile() && m_entry.bNamed) {
                zip_error_set(&m_error, ZIP_ER_OPEN, errno);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_READ:
            return Read(static_cast<char*>(pData), nLen);
        case ZIP_SOURCE_CLOSE:
            CloseFd(m_nFd);
            return 0;
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    bool OpenFile()
    {
        // Non-blocking, so a file that turned into a FIFO cannot stall the archive; without
        // following links unless the caller named this file itself.
        const int nFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (m_entry.bNamed ? 0 : O_NOFOLLOW);
        m_nFd = open(m_entry.strPath.c_str(), nFlags);
        struct stat st;
        if (m_nFd >= 0 && (fstat(m_nFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_entry.dev ||
                           st.st_ino != m_entry.ino)) {
            CloseFd(m_nFd);
        }
        if (m_nFd < 0) {
            CLogMessage::GetInstance()->log(m_entry.bNamed ? ORV_LOG_FAILURE : ORV_LOG_TRACE, kLogFile, __LINE__,
                                            m_entry.bNamed ? "zip: cannot open %s" : "zip: %s changed while zipping, stored as zero bytes",
                                            m_entry.strPath.c_str());
            return false;
        }
        return true;
    }

    zip_int64_t Read(char* p, zip_uint64_t nLen)
    {
        const long long nLeft = m_entry.bNamed ? static_cast<long long>(nLen) : m_entry.nSize - m_nDone;
        if (nLeft <= 0) {
            return 0;
        }
        const size_t nWant = static_cast<size_t>(std::min<long long>(nLeft, static_cast<long long>(nLen)));
        ssize_t n = 0;
        if (m_nFd >= 0) {
            do {
                n = read(m_nFd, p, nWant);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // A read error is a fault of the disk or of a file that only looks regular;
                // the archive fails rather than hold made-up content.
                zip_error_set(&m_error, ZIP_ER_READ, errno);
                CLogMessage::GetInstance()->log(ORV_LOG_FAILURE, kLogFile, __LINE__, "zip: cannot read %s: %s",
                                                m_entry.strPath.c_str(), strerror(errno));
                return -1;
            }
            if (n == 0 && m_entry.bNamed) {
                return 0;
            }
            if (m_entry.bNamed && m_entry.pnBudget != nullptr) {
                *m_entry.pnBudget -= n;
                if (*m_entry.pnBudget < 0) {
                    zip_error_set(&m_error, ZIP_ER_READ, EFBIG);
                    LogFailure(__LINE__, "zip: %s takes the files past the size limit", m_entry.strPath);
                    return -1;
                }
            }
            if (n == 0) {
                CLogMessage::GetInstance()->log(ORV_LOG_TRACE, kLogFile, __LINE__,
                                                "zip: %s shrank while zipping, filled with zero bytes",
                                                m_entry.strPath.c_str());
                CloseFd(m_nFd);
            }
        }
        if (n == 0) {
            memset(p, 0, nWant);
            n = static_cast<ssize_t>(nWant);
        }
        m_nDone += n;
        return n;
    }

    _stZipEntry m_entry;
    int m_nFd = -1;
    long long m_nDone = 0;
    zip_error_t m_error;
};

// Adds the entries to the archive and closes it; on failure the archive file is rolled back.
bool WriteEntries(zip_t* pZip, const std::vector<_stZipEntry>& vecEntries)
{
    bool bOk = true;
    for (size_t i = 0; i < vecEntries.size() && bOk; ++i) {
        const _stZipEntry& entry = vecEntries[i];
        zip_int64_t nIndex = -1;
        zip_uint32_t nAttr = static_cast<zip_uint32_t>(entry.nMode) << 16;
        if (entry.enKind == ENTRY_DIR) {
            nIndex = zip_dir_add(pZip, entry.strName.c_str(), ZIP_FL_ENC_GUESS);
            nAttr |= 0x10;  // the MS-DOS directory attribute, for readers that look only there
        } else {
            zip_source_t* pSource = nullptr;
            if (entry.enKind == ENTRY_LINK) {
                // A link is stored as its target text, as Info-ZIP does.
                pSource = zip_source_buffer(pZip, entry.strLinkTarget.data(), entry.strLinkTarget.size(), 0);
            } else {
                zip_error_t error;
                zip_error_init(&error);
                CFileSource* pFile = new CFileSource(entry);
                pSource = zip_source_function_create(&CFileSource::Callback, pFile, &error);
                if (pSource == nullptr) {
                    delete pFile;
                }
                zip_error_fini(&error);
            }
            if (pSource != nullptr) {
                nIndex = zip_file_add(pZip, entry.strName.c_str(), pSource, ZIP_FL_ENC_GUESS);
                if (nIndex < 0) {
                    zip_source_free(pSource);
                }
            }
        }
        if (nIndex < 0) {
            LogFailure(__LINE__, "zip: cannot add %s: %s", entry.strPath, zip_strerror(pZip));
            bOk = false;
            break;
        }
        const zip_uint64_t nIdx = static_cast<zip_uint64_t>(nIndex);
        // Deflate at an explicit level: libzip's default method would mean level 9.
        const bool bDeflate = entry.enKind == ENTRY_FILE && (entry.nSize > 0 || entry.bNamed);
        const zip_int32_t nMethod = bDeflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        bOk = zip_set_file_compression(pZip, nIdx, nMethod, nMethod == ZIP_CM_STORE ? 0 : kDeflateLevel) == 0 &&
              zip_file_set_external_attributes(pZip, nIdx, 0, ZIP_OPSYS_UNIX, nAttr) == 0 &&
              zip_file_set_mtime(pZip, nIdx, entry.nMtime, 0) == 0;
    }
    if (!bOk) {
        zip_discard(pZip);
        return false;
    }
    if (zip_close(pZip) != 0) {
        // Also the way a capped archive ends, so only a trace.
        CLogMessage::GetInstance()->log(ORV_LOG_TRACE, kLogFile, __LINE__, "zip: archive not written: %s",
                                        zip_strerror(pZip));
        zip_discard(pZip);
        return false;
    }
    return true;
}

// ---- the folder walk ----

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
        const std::string strBase = BaseName(strRoot);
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

// ---- unpacking ----

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> vecParts;
    size_t nStart = 0;
    while (nStart <= path.size()) {
        size_t nSlash = path.find('/', nStart);
        if (nSlash == std::string::npos) {
            nSlash = path.size();
        }
        const std::string strPart = path.substr(nStart, nSlash - nStart);
        if (!strPart.empty() && strPart != ".") {
            vecParts.push_back(strPart);
        }
        nStart = nSlash + 1;
    }
    return vecParts;
}

// Whether `vecParts`, taken lexically from the destination, ever climbs above it.
bool ClimbsOut(const std::vector<std::string>& vecParts)
{
    long nDepth = 0;
    for (const std::string& strPart : vecParts) {
        nDepth += strPart == ".." ? -1 : 1;
        if (nDepth < 0) {
            return true;
        }
    }
    return false;
}

// Resolves paths below one directory the way the kernel would, but one component at a
// time and never leaving it: links met on the way are followed only when relative, and
// ".." never climbs above the directory.
class CBeneath {
public:
    explicit CBeneath(int fdRoot) : m_fdRoot(fdRoot) {}

    // Opens (and with bCreate makes) the directory at `vecParts`; -1 when the path leaves
    // the root, meets something that is not a directory, or cannot be made. A directory
    // made for the last part gets `nLastMode`.
    int OpenDir(const std::vector<std::string>& vecParts, bool bCreate, mode_t nLastMode) const
    {
        std::vector<int> vecFds;
        const int fdTop = Walk(vecParts, bCreate, nLastMode, vecFds, nullptr);
        for (int fd : vecFds) {
            if (fd != fdTop) {
                close(fd);
            }
        }
        return fdTop;
    }

    // Whether a link whose target, joined to its directory, gives `vecParts` stays below
    // the root, following the links already on disk; parts that do not exist (yet) are
    // judged by their names.
    bool StaysInside(const std::vector<std::string>& vecParts) const
    {
        std::vector<int> vecFds;
        bool bInside = false;
        Walk(vecParts, false, 0, vecFds, &bInside);
        for (int fd : vecFds) {
            close(fd);
        }
        return bInside;
    }

private:
    int Walk(const std::vector<std::string>& vecParts, bool bCreate, mode_t nLastMode, std::vector<int>& vecFds,
             bool* pbInside) const
    {
        const int fdRoot = dup(m_fdRoot);
        if (fdRoot < 0) {
            return -1;
        }
        vecFds.push_back(fdRoot);
        std::deque<std::string> dequeLeft(vecParts.begin(), vecParts.end());
        int nHops = 0;
        // Levels below the last directory on disk that exist only by name; once ".." climbs
        // back to that directory, the disk is followed again.
        long nNamedDepth = 0;
        while (!dequeLeft.empty()) {
            const std::string strPart = dequeLeft.front();
            dequeLeft.pop_front();
            if (nNamedDepth > 0) {
                nNamedDepth += strPart == ".." ? -1 : 1;
                continue;
            }
            if (strPart == "..") {
                if (vecFds.size() == 1) {
                    return -1;
                }
                close(vecFds.back());
                vecFds.pop_back();
                continue;
            }
            const bool bLast = dequeLeft.empty();
            int fd = openat(vecFds.back(), strPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT && bCreate) {
                const mode_t nMode = bLast ? ((nLastMode & 0777) | 0700) : 0755;
                if (mkdirat(vecFds.back(), strPart.c_str(), nMode) != 0 && errno != EEXIST) {
                    return -1;
                }
                fd = openat(vecFds.back(), strPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd >= 0) {
                vecFds.push_back(fd);
                continue;
            }
            const int nErr = errno;
            struct stat st;
            if (fstatat(vecFds.back(), strPart.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (pbInside != nullptr && nErr == ENOENT) {
                    nNamedDepth = 1;
                    continue;
                }
                return -1;
            }
            if (!S_ISLNK(st.st_mode)) {
                if (pbInside != nullptr) {
                    nNamedDepth = 1;  // a file: what lies past it is only a name
                    continue;
                }
                return -1;
            }
            char szTarget[PATH_MAX];
            const ssize_t n = readlinkat(vecFds.back(), strPart.c_str(), szTarget, sizeof(szTarget));
            if (n <= 0 || static_cast<size_t>(n) >= sizeof(szTarget) || szTarget[0] == '/' || ++nHops > kMaxLinkHops) {
                return -1;
            }
            const std::vector<std::string> vecTarget = SplitPath(std::string(szTarget, static_cast<size_t>(n)));
            dequeLeft.insert(dequeLeft.begin(), vecTarget.begin(), vecTarget.end());
        }
        if (pbInside != nullptr) {
            *pbInside = true;
        }
        return vecFds.back();
    }

    int m_fdRoot;
};

enum _enUnzipKind { UNZIP_DIR, UNZIP_FILE, UNZIP_LINK };

struct _stUnzipEntry {
    zip_uint64_t nIndex = 0;
    _enUnzipKind enKind = UNZIP_FILE;
    std::string strName;
    std::vector<std::string> vecParts;
    mode_t nMode = 0644;
    time_t nMtime = 0;
    std::string strLinkTarget;
};

bool ReadEntry(zip_t* pZip, zip_uint64_t nIndex, std::string& strOut, size_t nMax)
{
    zip_file_t* pFile = zip_fopen_index(pZip, nIndex, 0);
    if (pFile == nullptr) {
        return false;
    }
    char szBuf[4096];
    bool bOk = true;
    for (;;) {
        const zip_int64_t n = zip_fread(pFile, szBuf, sizeof(szBuf));
        if (n < 0 || strOut.size() + static_cast<size_t>(n) > nMax) {
            bOk = false;
            break;
        }
        if (n == 0) {
            break;
        }
        strOut.append(szBuf, static_cast<size_t>(n));
    }
    return zip_fclose(pFile) == 0 && bOk;
}

// Reads the entry list and refuses the archive before anything is written when a name or
// a link target would leave the destination.
bool ListEntries(zip_t* pZip, const std::string& strZip, std::vector<_stUnzipEntry>& vecOut)
{
    const zip_int64_t nCount = zip_get_num_entries(pZip, 0);
    for (zip_int64_t i = 0; i < nCount; ++i) {
        const zip_uint64_t nIndex = static_cast<zip_uint64_t>(i);
        const char* pszName = zip_get_name(pZip, nIndex, ZIP_FL_ENC_RAW);
        zip_stat_t st;
        if (pszName == nullptr || zip_stat_index(pZip, nIndex, 0, &st) != 0) {
            LogFailure(__LINE__, "unzip %s: cannot read entry: %s", strZip, zip_strerror(pZip));
            return false;
        }
        _stUnzipEntry entry;
        entry.nIndex = nIndex;
        entry.strName = pszName;
        entry.vecParts = SplitPath(entry.strName);
        entry.nMtime = (st.valid & ZIP_STAT_MTIME) != 0 ? st.mtime : 0;
        if (entry.strName.empty() || entry.strName[0] == '/' ||
            std::find(entry.vecParts.begin(), entry.vecParts.end(), "..") != entry.vecParts.end()) {
            LogFailure(__LINE__, "unzip %s: entry \"%s\" would be written outside the destination", strZip,
                       entry.strName);
            return false;
        }
        zip_uint8_t nOpsys = 0;
        zip_uint32_t nAttr = 0;
        mode_t nUnixMode = 0;
        if (zip_file_get_external_attributes(pZip, nIndex, 0, &nOpsys, &nAttr) == 0 && nOpsys == ZIP_OPSYS_UNIX) {
            nUnixMode = static_cast<mode_t>(nAttr >> 16);
        }
        if (S_ISLNK(nUnixMode)) {
            entry.enKind = UNZIP_LINK;
            std::vector<std::string> vecJoined(entry.vecParts.begin(), entry.vecParts.end() - (entry.vecParts.empty() ? 0 : 1));
            if (entry.vecParts.empty() || !ReadEntry(pZip, nIndex, entry.strLinkTarget, PATH_MAX - 1) ||
                entry.strLinkTarget.empty() || entry.strLinkTarget[0] == '/' ||
                entry.strLinkTarget.find('\0') != std::string::npos) {
                LogFailure(__LINE__, "unzip %s: link \"%s\" points outside the destination", strZip, entry.strName);
                return false;
            }
            const std::vector<std::string> vecTarget = SplitPath(entry.strLinkTarget);
            vecJoined.insert(vecJoined.end(), vecTarget.begin(), vecTarget.end());
            if (ClimbsOut(vecJoined)) {
                LogFailure(__LINE__, "unzip %s: link \"%s\" points outside the destination", strZip, entry.strName);
                return false;
            }
        } else if (S_ISDIR(nUnixMode) || entry.strName.back() == '/') {
            entry.enKind = UNZIP_DIR;
            entry.nMode = (nUnixMode & 0777) != 0 ? (nUnixMode & 0777) : 0755;
        } else {
            // Whatever else the entry claims to be (a device, a FIFO) it becomes a plain file;
            // set-id and sticky bits are never taken from an archive.
            entry.enKind = UNZIP_FILE;
            entry.nMode = (nUnixMode & 0777) != 0 ? (nUnixMode & 0777) : 0644;
        }
        vecOut.push_back(std::move(entry));
    }
    return true;
}

// Writes a file's data under a temporary name in `fdDir`, then renames it over `strLeaf`,
// so an existing file (or link) is replaced, never written through.
bool ExtractFile(zip_t* pZip, const _stUnzipEntry& entry, int fdDir, const std::string& strLeaf)
{
    const std::string strTemp = TempName("unzip");
    // The process umask applies to the mode, as for any file this process makes.
    const int fd = openat(fdDir, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.nMode);
    if (fd < 0) {
        return false;
    }
    bool bOk = false;
    zip_file_t* pFile = zip_fopen_index(pZip, entry.nIndex, 0);
    if (pFile != nullptr) {
        static const size_t kBufSize = 256 * 1024;
        std::vector<char> vecBuf(kBufSize);
        bOk = true;
        for (;;) {
            const zip_int64_t n = zip_fread(pFile, vecBuf.data(), vecBuf.size());
            if (n < 0) {
                bOk = false;
                break;
            }
            if (n == 0) {
                break;
            }
            if (!hostagent::WriteAll(fd, vecBuf.data(), static_cast<size_t>(n))) {
                bOk = false;
                break;
            }
        }
        // A damaged entry shows as a checksum error only here.
        bOk = zip_fclose(pFile) == 0 && bOk;
    }
    if (bOk && entry.nMtime != 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {entry.nMtime, 0}};
        futimens(fd, times);
    }
    bOk = close(fd) == 0 && bOk;
    if (bOk && renameat(fdDir, strTemp.c_str(), fdDir, strLeaf.c_str()) != 0) {
        bOk = false;
    }
    if (!bOk) {
        unlinkat(fdDir, strTemp.c_str(), 0);
    }
    return bOk;
}

bool ExtractLink(const _stUnzipEntry& entry, int fdDir, const std::string& strLeaf)
{
    const std::string strTemp = TempName("unzip");
    if (symlinkat(entry.strLinkTarget.c_str(), fdDir, strTemp.c_str()) != 0) {
        return false;
    }
    if (renameat(fdDir, strTemp.c_str(), fdDir, strLeaf.c_str()) != 0) {
        unlinkat(fdDir, strTemp.c_str(), 0);
        return false;
    }
    return true;
}

bool ExtractAll(zip_t* pZip, const std::string& strZip, int fdRoot, const std::vector<_stUnzipEntry>& vecEntries)
{
    const CBeneath beneath(fdRoot);
    for (const _stUnzipEntry& entry : vecEntries) {
        if (entry.vecParts.empty()) {
            continue;  // the destination itself
        }
        if (entry.enKind == UNZIP_DIR) {
            const int fd = beneath.OpenDir(entry.vecParts, true, entry.nMode);
            if (fd < 0) {
                LogFailure(__LINE__, "unzip %s: cannot make \"%s\" inside the destination", strZip, entry.strName);
                return false;
            }
            close(fd);
            continue;
        }
        const std::vector<std::string> vecParent(entry.vecParts.begin(), entry.vecParts.end() - 1);
        const std::string& strLeaf = entry.vecParts.back();
        const int fdDir = beneath.OpenDir(vecParent, true, 0755);
        if (fdDir < 0) {
            LogFailure(__LINE__, "unzip %s: entry \"%s\" would be written outside the destination", strZip,
                       entry.strName);
            return false;
        }
        bool bOk;
        if (entry.enKind == UNZIP_LINK) {
            std::vector<std::string> vecJoined = vecParent;
            const std::vector<std::string> vecTarget = SplitPath(entry.strLinkTarget);
            vecJoined.insert(vecJoined.end(), vecTarget.begin(), vecTarget.end());
            if (!beneath.StaysInside(vecJoined)) {
                close(fdDir);
                LogFailure(__LINE__, "unzip %s: link \"%s\" points outside the destination", strZip, entry.strName);
                return false;
            }
            bOk = ExtractLink(entry, fdDir, strLeaf);
        } else {
            bOk = ExtractFile(pZip, entry, fdDir, strLeaf);
        }
        close(fdDir);
        if (!bOk) {
            LogFailure(__LINE__, "unzip %s: cannot write \"%s\"", strZip, entry.strName);
            return false;
        }
    }
    return true;
}

// mkdir -p for the destination, which the caller names and may not exist yet.
bool MakeDirs(const std::string& strDir)
{
    struct stat st;
    if (stat(strDir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    const std::string strParent = DirName(strDir);
    if (strParent != strDir && !MakeDirs(strParent)) {
        return false;
    }
    return mkdir(strDir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Drops trailing slashes (but keeps "/").
std::string TrimSlashes(const std::string& path)
{
    const size_t nEnd = path.find_last_not_of('/');
    return nEnd == std::string::npos ? (path.empty() ? path : "/") : path.substr(0, nEnd + 1);
}

}  // namespace

bool CZipUtil::DirzipFile(const std::string& dir, const std::string& zip, long long nLimit, long long* pnSizeReached)
{
    if (pnSizeReached != nullptr) {
        *pnSizeReached = 0;
    }
    if (nLimit < 0) {
        nLimit = kNoLimit;
    }
    CArchiveFile archive;
    if (!archive.Create(zip, nLimit)) {
        LogFailure(__LINE__, "zip: cannot create %s: %s", zip, strerror(errno));
        return false;
    }
    // Neither the archive being written nor an older one under the same name goes in.
    std::set<std::pair<dev_t, ino_t>> setSkip{std::make_pair(archive.Dev(), archive.Ino())};
    struct stat st;
    if (stat(zip.c_str(), &st) == 0) {
        setSkip.insert(std::make_pair(st.st_dev, st.st_ino));
    }
    CFolderWalk walk(nLimit, setSkip);
    std::vector<_stZipEntry> vecEntries;
    const std::string strRoot = TrimSlashes(dir);
    if (!walk.Run(strRoot, vecEntries)) {
        if (walk.OverLimit() && pnSizeReached != nullptr) {
            *pnSizeReached = walk.MinSize();
        }
        return false;
    }
    zip_t* pZip = archive.Open();
    if (pZip == nullptr) {
        return false;
    }
    const bool bOk = WriteEntries(pZip, vecEntries);
    if (pnSizeReached != nullptr && (bOk || archive.OverCap())) {
        *pnSizeReached = archive.Reached();
    }
    return bOk;
}

bool CZipUtil::ZipFiles(const std::vector<std::string>& files, const std::string& zip, long long nLimit)
{
    std::vector<_stZipEntry> vecEntries;
    long long nTotal = 0;
    // Counted again while reading: a file may hold more than it reports.
    long long nBudget = nLimit;
    for (const std::string& strFile : files) {
        struct stat st;
        if (stat(strFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            LogFailure(__LINE__, "zip: %s is not a regular file", strFile);
            return false;
        }
        nTotal += st.st_size;
        if (nLimit >= 0 && nTotal > nLimit) {
            LogFailure(__LINE__, "zip: %s takes the files past the size limit", strFile);
            return false;
        }
        _stZipEntry entry;
        entry.enKind = ENTRY_FILE;
        entry.strPath = strFile;
        entry.strName = BaseName(strFile);
        entry.nMode = st.st_mode;
        entry.nMtime = st.st_mtime;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
        entry.nSize = st.st_size;
        entry.bNamed = true;
        entry.pnBudget = nLimit >= 0 ? &nBudget : nullptr;
        vecEntries.push_back(std::move(entry));
    }
    // Deflate grows what does not shrink by a few bytes per 16 KiB block at most, so this
    // bounds the archive of at most `nLimit` bytes of input.
    long long nCap = kNoLimit;
    if (nLimit >= 0) {
        nCap = nLimit + nLimit / 1024 + 1024 * 1024 + static_cast<long long>(files.size()) * (2 * PATH_MAX + 256);
    }
    CArchiveFile archive;
    if (!archive.Create(zip, nCap)) {
        LogFailure(__LINE__, "zip: cannot create %s: %s", zip, strerror(errno));
        return false;
    }
    zip_t* pZip = archive.Open();
    return pZip != nullptr && WriteEntries(pZip, vecEntries);
}

bool CZipUtil::miniUnzip(const std::string& zip, const std::string& dir, void* /*pProgress*/)
{
    int nError = 0;
    zip_t* pZip = zip_open(zip.c_str(), ZIP_RDONLY, &nError);
    if (pZip == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, nError);
        LogFailure(__LINE__, "unzip %s: %s", zip, zip_error_strerror(&error));
        zip_error_fini(&error);
        return false;
    }
    std::vector<_stUnzipEntry> vecEntries;
    bool bOk = ListEntries(pZip, zip, vecEntries);
    int fdRoot = -1;
    if (bOk) {
        // The destination is the caller's choice, so a link to it is followed.
        fdRoot = MakeDirs(dir) ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (fdRoot < 0) {
            LogFailure(__LINE__, "unzip %s: cannot open the destination %s", zip, dir);
            bOk = false;
        }
    }
    bOk = bOk && ExtractAll(pZip, zip, fdRoot, vecEntries);
    CloseFd(fdRoot);
    zip_discard(pZip);
    return bOk;
}

}  // namespace orv
