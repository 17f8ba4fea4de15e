// Unpacking zip archives for the stand-in host, through libzip.
//
// Every entry is written below the destination through directory descriptors opened one
// component at a time without following links; a link met on the way is followed only
// while it stays below the destination.
#include "host/orv/ZipUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include "host/orv/Log.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Hooks.h"
#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/hostlib/internal/Path.h"
#include "hostagent/hostlib/internal/Zip.h"

namespace orv {
using namespace zipshared;
namespace {

// What an unpack leaves free on the destination's file system at the least.
const unsigned long long kFreeSpaceMargin = 32ULL * 1024 * 1024;

// Links followed while resolving one path during an unpack, as the kernel allows.
const int kMaxLinkHops = 40;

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
            const std::vector<std::string> vecTarget = hostagent::PathComponents(std::string(szTarget, static_cast<size_t>(n)));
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
    zip_uint64_t nSize = 0;  // declared; a file's data may not inflate past it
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
        entry.vecParts = hostagent::PathComponents(entry.strName);
        entry.nMtime = (st.valid & ZIP_STAT_MTIME) != 0 ? st.mtime : 0;
        if ((st.valid & ZIP_STAT_SIZE) == 0) {
            LogFailure(__LINE__, "unzip %s: entry \"%s\" declares no size", strZip, entry.strName);
            return false;
        }
        entry.nSize = st.size;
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
            const std::vector<std::string> vecTarget = hostagent::PathComponents(entry.strLinkTarget);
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

// Copies the entry's data into `fd`, never past its declared size.
bool CopyEntryData(zip_t* pZip, const _stUnzipEntry& entry, int fd)
{
    zip_file_t* pFile = zip_fopen_index(pZip, entry.nIndex, 0);
    if (pFile == nullptr) {
        return false;
    }
    static const size_t kBufSize = 256 * 1024;
    std::vector<char> vecBuf(kBufSize);
    bool bOk = true;
    zip_uint64_t nWritten = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(pFile, vecBuf.data(), vecBuf.size());
        if (n < 0) {
            bOk = false;
            break;
        }
        if (n == 0) {
            break;
        }
        // The free space was checked against the declared sizes: data beyond them
        // (a forged size) could fill the disk.
        nWritten += static_cast<zip_uint64_t>(n);
        if (nWritten > entry.nSize) {
            LogFailure(__LINE__, "unzip: entry \"%s\" inflates past its declared size", entry.strName);
            bOk = false;
            break;
        }
        if (!hostagent::WriteAll(fd, vecBuf.data(), static_cast<size_t>(n))) {
            bOk = false;
            break;
        }
    }
    // A damaged entry shows as a checksum error only here.
    return zip_fclose(pFile) == 0 && bOk;
}

// Writes a file's data at `strLeaf` in `fdDir`. A new name is created exclusively and
// written in place (the usual case: a package unpacks into a fresh staging directory); an
// existing file (or link) is replaced, never written through: the data goes under a
// temporary name that is then renamed over it. A file that fails is removed.
bool ExtractFile(zip_t* pZip, const _stUnzipEntry& entry, int fdDir, const std::string& strLeaf)
{
    // The process umask applies to the mode, as for any file this process makes.
    const int nFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    std::string strTemp;
    int fd = openat(fdDir, strLeaf.c_str(), nFlags, entry.nMode);
    if (fd < 0 && errno == EEXIST) {
        strTemp = TempName("unzip");
        fd = openat(fdDir, strTemp.c_str(), nFlags, entry.nMode);
    }
    if (fd < 0) {
        return false;
    }
    bool bOk = CopyEntryData(pZip, entry, fd);
    if (bOk && entry.nMtime != 0) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {entry.nMtime, 0}};
        futimens(fd, times);
    }
    bOk = close(fd) == 0 && bOk;
    const std::string& strWritten = strTemp.empty() ? strLeaf : strTemp;
    if (bOk && !strTemp.empty() && renameat(fdDir, strTemp.c_str(), fdDir, strLeaf.c_str()) != 0) {
        bOk = false;
    }
    if (!bOk) {
        unlinkat(fdDir, strWritten.c_str(), 0);
    }
    return bOk;
}

bool ExtractLink(const _stUnzipEntry& entry, int fdDir, const std::string& strLeaf)
{
    if (symlinkat(entry.strLinkTarget.c_str(), fdDir, strLeaf.c_str()) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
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

// Links are checked as they are made against the tree as it is then, but a later entry can
// change where an earlier link leads: `l -> d/../X` made while `d` does not exist stays
// inside, and `d -> .` after it takes `l` out. So once the entries are written, every link
// this unpack made is resolved against the final tree; one that leads out is removed (and
// so, in turn, any that led out through it) and fails the unpack.
bool LinksStayInside(const std::string& strZip, const CBeneath& beneath, std::vector<const _stUnzipEntry*> vecLinks)
{
    bool bAllInside = true;
    for (bool bRemoved = true; bRemoved;) {
        bRemoved = false;
        for (auto it = vecLinks.begin(); it != vecLinks.end();) {
            if (beneath.StaysInside((*it)->vecParts)) {
                ++it;
                continue;
            }
            LogFailure(__LINE__, "unzip %s: link \"%s\" leads outside the destination once unpacked", strZip,
                       (*it)->strName);
            const std::vector<std::string> vecParent((*it)->vecParts.begin(), (*it)->vecParts.end() - 1);
            const int fdDir = beneath.OpenDir(vecParent, false, 0);
            struct stat st;
            if (fdDir >= 0 && fstatat(fdDir, (*it)->vecParts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                unlinkat(fdDir, (*it)->vecParts.back().c_str(), 0);
            }
            if (fdDir >= 0) {
                close(fdDir);
            }
            bAllInside = false;
            bRemoved = true;
            it = vecLinks.erase(it);
        }
    }
    return bAllInside;
}

// Writes the entries in order, stopping at the first that fails; `vecLinks` receives the
// links made.
bool WriteEntries(zip_t* pZip, const std::string& strZip, const CBeneath& beneath,
                  const std::vector<_stUnzipEntry>& vecEntries, std::vector<const _stUnzipEntry*>& vecLinks)
{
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
            const std::vector<std::string> vecTarget = hostagent::PathComponents(entry.strLinkTarget);
            vecJoined.insert(vecJoined.end(), vecTarget.begin(), vecTarget.end());
            if (!beneath.StaysInside(vecJoined)) {
                close(fdDir);
                LogFailure(__LINE__, "unzip %s: link \"%s\" points outside the destination", strZip, entry.strName);
                return false;
            }
            bOk = ExtractLink(entry, fdDir, strLeaf);
            if (bOk) {
                vecLinks.push_back(&entry);
            }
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

bool ExtractAll(zip_t* pZip, const std::string& strZip, int fdRoot, const std::vector<_stUnzipEntry>& vecEntries)
{
    const CBeneath beneath(fdRoot);
    std::vector<const _stUnzipEntry*> vecLinks;
    const bool bWritten = WriteEntries(pZip, strZip, beneath, vecEntries, vecLinks);
    // Also after a failure: what was made so far stays, and must not lead out either.
    const bool bInside = LinksStayInside(strZip, beneath, vecLinks);
    return bWritten && bInside;
}

// Whether the files' declared sizes together fit into what the destination's file system
// has free for this process, less a margin that keeps the disk usable.
bool FitsFreeSpace(const std::string& strZip, int fdRoot, const std::vector<_stUnzipEntry>& vecEntries)
{
    zip_uint64_t nDeclared = 0;
    for (const _stUnzipEntry& entry : vecEntries) {
        if (entry.enKind == UNZIP_FILE) {
            // Saturates instead of wrapping: sizes come from the archive.
            nDeclared = entry.nSize > UINT64_MAX - nDeclared ? UINT64_MAX : nDeclared + entry.nSize;
        }
    }
    struct statvfs sv;
    if (fstatvfs(fdRoot, &sv) != 0) {
        LogFailure(__LINE__, "unzip %s: cannot tell the free space of the destination: %s", strZip, strerror(errno));
        return false;
    }
    const unsigned long long nFree = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
    const unsigned long long nRoom = nFree > kFreeSpaceMargin ? nFree - kFreeSpaceMargin : 0;
    if (nDeclared > nRoom) {
        LogFailure(__LINE__, "unzip %s: entries declare %s bytes, more than the destination has free", strZip,
                   std::to_string(nDeclared));
        return false;
    }
    return true;
}

// What an archive may make an unpack write: entries, and (for an archive a message brought,
// not a signed package) bytes.
struct _stUnpackBounds {
    unsigned long long nMaxEntries = 0;
    unsigned long long nMaxBytes = ULLONG_MAX;
};

uint64_t LittleEndian(const unsigned char* p, int nBytes)
{
    uint64_t n = 0;
    for (int i = nBytes - 1; i >= 0; --i) {
        n = (n << 8) | p[i];
    }
    return n;
}

bool ReadAt(int fd, unsigned char* pBuf, size_t nLen, off_t nOffset)
{
    size_t nDone = 0;
    while (nDone < nLen) {
        const ssize_t n = pread(fd, pBuf + nDone, nLen - nDone, nOffset + static_cast<off_t>(nDone));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The number of entries the archive's end record declares, read before the archive is
// opened: the reader builds a record for every entry of the central directory, so a million
// of them would cost hundreds of MiB before any count could be checked. False when no end
// record is found (the reader then refuses the archive itself).
bool DeclaredEntries(int fd, uint64_t& nEntries)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 22) {
        return false;
    }
    // The end record (22 bytes) is followed by a comment of at most 65535 bytes.
    const off_t nTail = std::min<off_t>(st.st_size, 22 + 65535);
    std::vector<unsigned char> vecTail(static_cast<size_t>(nTail));
    if (!ReadAt(fd, vecTail.data(), vecTail.size(), st.st_size - nTail)) {
        return false;
    }
    for (size_t i = vecTail.size() - 22 + 1; i-- > 0;) {
        const unsigned char* p = &vecTail[i];
        if (p[0] != 'P' || p[1] != 'K' || p[2] != 5 || p[3] != 6) {
            continue;
        }
        nEntries = LittleEndian(p + 10, 2);
        if (nEntries != 0xffff) {
            return true;
        }
        // A zip64 archive: the locator before the end record gives the zip64 end record.
        const off_t nEnd = st.st_size - nTail + static_cast<off_t>(i);
        unsigned char szLocator[20];
        unsigned char szRecord[56];
        if (nEnd < 20 || !ReadAt(fd, szLocator, sizeof(szLocator), nEnd - 20) ||
            LittleEndian(szLocator, 4) != 0x07064b50) {
            return true;  // 65535 entries, as declared
        }
        const uint64_t nRecord = LittleEndian(szLocator + 8, 8);
        if (nRecord > static_cast<uint64_t>(st.st_size) || !ReadAt(fd, szRecord, sizeof(szRecord), static_cast<off_t>(nRecord)) ||
            LittleEndian(szRecord, 4) != 0x06064b50) {
            return false;
        }
        nEntries = LittleEndian(szRecord + 32, 8);
        return true;
    }
    return false;
}

std::string TooManyEntries(unsigned long long nEntries, const _stUnpackBounds& bounds)
{
    return std::to_string(nEntries) + " entries, more than the " + std::to_string(bounds.nMaxEntries) + " allowed";
}

void LogOpenError(const std::string& strZip, int nError)
{
    zip_error_t error;
    zip_error_init_with_code(&error, nError);
    LogFailure(__LINE__, "unzip %s: %s", strZip, zip_error_strerror(&error));
    zip_error_fini(&error);
}

// Whether the entries' declared sizes stay within the bound.
bool WithinByteBound(const std::string& strZip, const std::vector<_stUnzipEntry>& vecEntries,
                     const _stUnpackBounds& bounds)
{
    zip_uint64_t nDeclared = 0;
    for (const _stUnzipEntry& entry : vecEntries) {
        // Saturates instead of wrapping: sizes come from the archive.
        nDeclared = entry.nSize > UINT64_MAX - nDeclared ? UINT64_MAX : nDeclared + entry.nSize;
    }
    if (nDeclared > bounds.nMaxBytes) {
        LogFailure(__LINE__, "unzip %s: %s", strZip,
                   "entries declare " + std::to_string(nDeclared) + " bytes, more than the " +
                       std::to_string(bounds.nMaxBytes) + " allowed");
        return false;
    }
    return true;
}

// Where an unpack writes: a directory the caller checked and holds (`nDirFd`, named
// `strPath` in log lines), or, without one, `strPath` opened as a trusted path once the
// archive passed its bounds, so that a refused archive makes no directory.
struct _stUnpackDest {
    int nDirFd = -1;
    std::string strPath;
};

// Unpacks the open archive (`strZip` names it in log lines) and discards it.
bool UnpackArchive(zip_t* pZip, const std::string& strZip, const _stUnpackDest& dest, const _stUnpackBounds& bounds)
{
    std::vector<_stUnzipEntry> vecEntries;
    const zip_int64_t nCount = zip_get_num_entries(pZip, 0);
    bool bOk = nCount >= 0 && static_cast<unsigned long long>(nCount) <= bounds.nMaxEntries;
    if (!bOk && nCount >= 0) {
        LogFailure(__LINE__, "unzip %s: %s", strZip, TooManyEntries(static_cast<unsigned long long>(nCount), bounds));
    }
    bOk = bOk && ListEntries(pZip, strZip, vecEntries) && WithinByteBound(strZip, vecEntries, bounds);
    int fdRoot = dest.nDirFd;
    if (bOk && fdRoot < 0) {
        // The destination is walked as a trusted path: a link on the way is followed only
        // when it and its target pass, so no directory another user can change (or point
        // elsewhere) receives the entries. Missing directories are made 0700.
        _stTrustedOpen how;
        how.enKind = TRUSTED_DIR;
        how.nOpenFlags = O_CREAT;
        how.bMakeDirs = true;
        std::string strWhy;
        fdRoot = CTrustedPath::Open(dest.strPath, how, strWhy);
        if (fdRoot < 0) {
            LogFailure(__LINE__, "unzip %s: %s", strZip, strWhy);
            bOk = false;
        }
    }
    bOk = bOk && FitsFreeSpace(strZip, fdRoot, vecEntries);
    bOk = bOk && ExtractAll(pZip, strZip, fdRoot, vecEntries);
    if (fdRoot != dest.nDirFd) {
        CloseFd(fdRoot);
    }
    zip_discard(pZip);
    return bOk;
}

// Unpacks the archive open at `fd` (read from offset 0; the caller's descriptor stays open).
bool UnpackFd(int fd, const std::string& strZip, const _stUnpackDest& dest, const _stUnpackBounds& bounds)
{
    uint64_t nDeclared = 0;
    if (DeclaredEntries(fd, nDeclared) && nDeclared > bounds.nMaxEntries) {
        LogFailure(__LINE__, "unzip %s: %s", strZip, TooManyEntries(nDeclared, bounds));
        return false;
    }
    // libzip takes the descriptor it is given and closes it; the caller keeps its own.
    int fdOwn = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fdOwn < 0 || lseek(fdOwn, 0, SEEK_SET) != 0) {
        LogFailure(__LINE__, "unzip %s: %s", strZip, strerror(errno));
        CloseFd(fdOwn);
        return false;
    }
    int nError = 0;
    zip_t* pZip = zip_fdopen(fdOwn, ZIP_RDONLY, &nError);
    if (pZip == nullptr) {
        close(fdOwn);
        LogOpenError(strZip, nError);
        return false;
    }
    return UnpackArchive(pZip, strZip, dest, bounds);
}

// A signed package's bytes are bounded by the download; its entries are bounded here, as
// each costs the reader memory.
bool UnpackPackage(int fd, const _stUnpackDest& dest)
{
    _stUnpackBounds bounds;
    bounds.nMaxEntries = hostagent::Settings().nMaxUnpackEntries;
    if (!UnpackFd(fd, "descriptor " + std::to_string(fd), dest, bounds)) {
        return false;
    }
    hostagent::hooks::NotifyStep("unpacked", dest.strPath);
    return true;
}

}  // namespace

bool CZipUtil::miniUnzip(const std::string& zip, const std::string& dir, void* /*pProgress*/)
{
    const hostagent::_stHostSettings& settings = hostagent::Settings();
    _stUnpackBounds bounds;
    bounds.nMaxEntries = settings.nMaxUnpackEntries;
    const unsigned long long nMb = settings.nMaxUnpackMb;
    bounds.nMaxBytes = nMb > (ULLONG_MAX >> 20) ? ULLONG_MAX : nMb << 20;
    // Opened once, and only a regular file: what is checked is what is unpacked, and no
    // device at the name can become this process's terminal.
    int fd = open(zip.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFailure(__LINE__, "unzip %s: no regular file to read: %s", zip, fd < 0 ? strerror(errno) : "wrong type");
        CloseFd(fd);
        return false;
    }
    _stUnpackDest dest;
    dest.strPath = dir;
    const bool bOk = UnpackFd(fd, zip, dest, bounds);
    close(fd);
    return bOk;
}

bool CZipUtil::miniUnzipFd(int fd, const std::string& dir)
{
    _stUnpackDest dest;
    dest.strPath = dir;
    return UnpackPackage(fd, dest);
}

bool CZipUtil::miniUnzipFdAt(int fd, int nDirFd, const std::string& strShown)
{
    if (nDirFd < 0) {
        LogFailure(__LINE__, "unzip descriptor %s: no directory to unpack into (%s)", std::to_string(fd), strShown);
        return false;
    }
    _stUnpackDest dest;
    dest.nDirFd = nDirFd;
    dest.strPath = strShown;
    return UnpackPackage(fd, dest);
}

}  // namespace orv
