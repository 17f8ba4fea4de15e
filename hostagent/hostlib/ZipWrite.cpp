// Writing zip archives for the stand-in host, through libzip.
//
// libzip builds the whole archive inside zip_close(), so the archive file is a libzip
// source of our own that writes to a temporary file beside the destination and refuses
// every byte past the caller's limit; nothing larger than the limit ever reaches the disk,
// and the temporary file is renamed over the destination only when complete. A folder is
// walked (ZipWalk.cpp) before zip_close(); each file is opened again when its turn comes,
// without following links, and must still be the file the walk saw.
#include "host/orv/ZipUtil.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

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

// zlib's level 6: the usual balance, and what zip(1) uses by default.
const zip_uint32_t kDeflateLevel = 6;

// ---- what deflate cannot shrink ----

// Formats that are compressed already: deflating them costs time and gains nothing.
const char* const kCompressedSuffixes[] = {
    ".gz", ".tgz", ".xz", ".txz", ".zst", ".bz2", ".tbz2", ".lz4", ".lzma", ".lz", ".7z", ".rar", ".zip",
    ".jar", ".war", ".apk", ".whl", ".deb", ".rpm", ".cab", ".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic",
    ".mp3", ".mp4", ".m4a", ".mkv", ".webm", ".avi", ".mov", ".ogg", ".opus", ".flac", ".docx", ".xlsx", ".pptx",
    ".odt", ".ods", ".odp", ".pdf", ".woff", ".woff2",
};

// How much of a file is tried, and what the trial must save for the file to be deflated.
const size_t kSampleBytes = 64 * 1024;
const size_t kSampleMinSaving = kSampleBytes / 32;

bool HasCompressedSuffix(const std::string& strName)
{
    for (const char* pszSuffix : kCompressedSuffixes) {
        const size_t nLen = strlen(pszSuffix);
        if (strName.size() > nLen &&
            strncasecmp(strName.c_str() + strName.size() - nLen, pszSuffix, nLen) == 0) {
            return true;
        }
    }
    return false;
}

// Whether the file's first 64 KiB deflate (at the fastest level, which finds nearly all the
// redundancy level 6 finds in that much) by at least 1/32: a file of random bytes, or of a
// format compressed already under another name, is stored instead. The file is read without
// following links and must still be the file the walk saw; when it cannot be read, it is
// deflated as before and its source reports what happened.
bool SampleShrinks(const _stZipEntry& entry)
{
    if (entry.nSize < static_cast<long long>(kSampleMinSaving) * 2) {
        return true;  // too small for the trial to pay; deflate costs little here anyway
    }
    const int fd = open(entry.strPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    struct stat st;
    std::vector<unsigned char> vecIn(static_cast<size_t>(std::min<long long>(entry.nSize, kSampleBytes)));
    ssize_t nRead = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == entry.dev && st.st_ino == entry.ino) {
        nRead = pread(fd, vecIn.data(), vecIn.size(), 0);
    }
    close(fd);
    if (nRead <= static_cast<ssize_t>(kSampleMinSaving)) {
        return true;
    }
    uLongf nOut = compressBound(static_cast<uLong>(nRead));
    std::vector<unsigned char> vecOut(nOut);
    if (compress2(vecOut.data(), &nOut, vecIn.data(), static_cast<uLong>(nRead), Z_BEST_SPEED) != Z_OK) {
        return true;
    }
    return nOut + kSampleMinSaving <= static_cast<uLongf>(nRead);
}

// Deflate for a file that may shrink, stored for the rest: a folder of compressed logs
// takes a third of the time, and an unpacker reads both methods alike.
bool ShouldDeflate(const _stZipEntry& entry)
{
    if (entry.enKind != ENTRY_FILE || (entry.nSize <= 0 && !entry.bNamed)) {
        return false;
    }
    if (entry.bNamed) {
        return true;  // read to its end whatever it reports (under /proc); nothing to try
    }
    return !HasCompressedSuffix(entry.strName) && SampleShrinks(entry);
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
        std::string strTemplate = CToolUtil::GetFileDirPath(zip) + "/" + TempName("zip") + ".XXXXXX";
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
            if (!hostagent::PwriteAll(m_nFd, static_cast<const char*>(pData), nLen, m_nPos)) {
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
        const zip_int32_t nMethod = ShouldDeflate(entry) ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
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
    // Nor the scratch directory made for it, which holds nothing else.
    const std::string strZipDir = CToolUtil::GetFileDirPath(zip);
    if (CToolUtil::GetPathName(strZipDir).compare(0, strlen(kScratchDirPrefix), kScratchDirPrefix) == 0 &&
        lstat(strZipDir.c_str(), &st) == 0) {
        setSkip.insert(std::make_pair(st.st_dev, st.st_ino));
    }
    std::vector<_stZipEntry> vecEntries;
    long long nMinSize = 0;
    if (!WalkFolder(TrimSlashes(dir), nLimit, setSkip, vecEntries, nMinSize)) {
        if (nMinSize > nLimit && pnSizeReached != nullptr) {
            *pnSizeReached = nMinSize;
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
        entry.strName = CToolUtil::GetPathName(strFile);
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

}  // namespace orv
