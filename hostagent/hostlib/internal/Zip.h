// What the three parts of the host's zip support share: writing archives (ZipWrite.cpp),
// the folder walk that collects what goes into one (ZipWalk.cpp), and the unpack
// (ZipUnpack.cpp).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/orv/Log.h"

namespace orv {
namespace zipshared {

const char* const kLogFile = "ZipUtil";

// The names of CDirUtil::MakeFreshDir's directories begin so; a folder zip leaves out the one
// that holds its own archive.
const char* const kScratchDirPrefix = ".tvx-scratch-";

// What a limit below 0 means: none.
const long long kNoLimit = LLONG_MAX;

// Deflate never shrinks data by more than about 1032:1, so a file's stored form takes at
// least its size divided by this; the walk uses it to stop early on hopeless folders.
const long long kMaxDeflateRatio = 1040;

inline void LogFailure(int nLine, const char* pszFormat, const std::string& a, const std::string& b = std::string())
{
    CLogMessage::GetInstance()->log(ORV_LOG_FAILURE, kLogFile, nLine, pszFormat, a.c_str(), b.c_str());
}

inline void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A name unique in this process, for temporary files beside their final one.
inline std::string TempName(const char* pszTag)
{
    static std::atomic<unsigned long> s_nCounter{0};
    return std::string(".tvx-") + pszTag + "-" + std::to_string(getpid()) + "-" + std::to_string(++s_nCounter);
}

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

// Collects the folder's entries, its own first, named below its base name (none for "/"),
// leaving out what `setSkip` names. False when the folder cannot be read, or when the
// archive is sure to exceed `nLimit`: then `nMinSize`, the least room the entries seen
// would take, is past it.
bool WalkFolder(const std::string& strRoot, long long nLimit, const std::set<std::pair<dev_t, ino_t>>& setSkip,
                std::vector<_stZipEntry>& vecOut, long long& nMinSize);

}  // namespace zipshared
}  // namespace orv
