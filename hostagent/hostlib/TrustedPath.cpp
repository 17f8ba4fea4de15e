// The walk that opens a trusted path: one component at a time from a checked directory, each
// opened with O_NOFOLLOW and checked on its own descriptor before the next is looked up in it.
#include "host/orv/TrustedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/hostlib/internal/Path.h"

namespace orv {

namespace {

// As many links as the kernel follows in one lookup.
const int kMaxLinks = 40;

std::string ModeText(mode_t nMode)
{
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}

const char* KindOf(mode_t nMode)
{
    if (S_ISDIR(nMode)) {
        return "a directory";
    }
    if (S_ISLNK(nMode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(nMode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(nMode)) {
        return "a socket";
    }
    if (S_ISCHR(nMode) || S_ISBLK(nMode)) {
        return "a device";
    }
    return "a regular file";
}

std::string SecretWhy(const std::string& strPath, mode_t nMode)
{
    return strPath + " holds a secret and is readable by group or others (mode " + ModeText(nMode) + "); make it 0600";
}

bool IsTrustedOwner(uid_t nUid)
{
    return nUid == 0 || nUid == geteuid();
}

void CloseQuietly(int nFd)
{
    if (nFd >= 0) {
        close(nFd);
    }
}

// The components of a path, "." and empty ones left out, put before or after those to do.
void Split(const std::string& strPath, std::deque<std::string>& dqOut, bool bFront)
{
    const std::vector<std::string> vecParts = hostagent::PathComponents(strPath);
    if (bFront) {
        dqOut.insert(dqOut.begin(), vecParts.begin(), vecParts.end());
    } else {
        dqOut.insert(dqOut.end(), vecParts.begin(), vecParts.end());
    }
}

std::string Join(const std::string& strDir, const std::string& strName)
{
    return strDir == "/" ? "/" + strName : strDir + "/" + strName;
}

std::string ParentOf(const std::string& strDir)
{
    const size_t nSlash = strDir.find_last_of('/');
    if (nSlash == std::string::npos || nSlash == 0) {
        return "/";
    }
    return strDir.substr(0, nSlash);
}

// One walk: the directories passed, each with the path that names it in refusals.
class CWalk {
public:
    CWalk(const std::string& strShown, const _stTrustedOpen& how) : m_strShown(strShown), m_how(how) {}
    ~CWalk()
    {
        for (const _stStep& step : m_vecSteps) {
            CloseQuietly(step.nFd);
        }
    }
    CWalk(const CWalk&) = delete;
    CWalk& operator=(const CWalk&) = delete;

    int Run(int nAnchorFd, const std::string& strAnchor, const std::string& strRel, std::string& strWhy);

private:
    struct _stStep {
        int nFd;
        std::string strPath;
    };

    bool Refuse(const std::string& strReason, int nErrno = EPERM)
    {
        m_strWhy = "refusing " + m_strShown + ": " + strReason;
        m_nErrno = nErrno;
        return false;
    }
    bool RefuseErrno(const std::string& strComponent, int nErrno)
    {
        return Refuse(strComponent + ": " + strerror(nErrno), nErrno);
    }
    // The owner and the write bits of a component on its way: `bPassOn` when the walk goes on
    // below it, so a sticky directory others may write is passed.
    bool CheckComponent(const struct stat& st, const std::string& strComponent, bool bPassOn)
    {
        if (!IsTrustedOwner(st.st_uid)) {
            const std::string strWhat = S_ISLNK(st.st_mode) ? " is a symbolic link owned by uid " : " is owned by uid ";
            return Refuse(strComponent + strWhat + std::to_string(st.st_uid));
        }
        if (S_ISLNK(st.st_mode)) {
            return true;  // a link's own mode means nothing
        }
        const bool bOthersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (bOthersWrite && !(bPassOn && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
            return Refuse(strComponent + " is writable by group or others (mode " + ModeText(st.st_mode) + ")");
        }
        return true;
    }
    // Pushes the directory `nFd` (taken over) after checking it.
    bool Enter(int nFd, const std::string& strPath, bool bPassOn)
    {
        struct stat st;
        if (fstat(nFd, &st) != 0) {
            const int nErrno = errno;
            close(nFd);
            return RefuseErrno(strPath, nErrno);
        }
        if (!S_ISDIR(st.st_mode)) {
            close(nFd);
            return Refuse(strPath + " is not a directory");
        }
        if (!CheckComponent(st, strPath, bPassOn)) {
            close(nFd);
            return false;
        }
        m_vecSteps.push_back({nFd, strPath});
        return true;
    }
    // Starts again at `/`, for an absolute path or link.
    bool EnterRoot(bool bPassOn)
    {
        for (const _stStep& step : m_vecSteps) {
            CloseQuietly(step.nFd);
        }
        m_vecSteps.clear();
        const int nFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (nFd < 0) {
            return RefuseErrno("/", errno);
        }
        return Enter(nFd, "/", bPassOn);
    }
    bool GoUp(bool bPassOn);
    // Follows the link `nLinkFd` (an O_PATH descriptor of a link that passed): its target's
    // components go before those still to walk.
    bool Follow(int nLinkFd, const std::string& strLink, bool bPassOn);
    // Looks `strName` up in the directory on top with O_PATH | O_NOFOLLOW: the descriptor of
    // whatever is there, its status in `st`; -1 with errno.
    int Peek(const std::string& strName, struct stat& st) const;
    // Opens the last component as asked, or follows it when it is a link that passes.
    // Returns the descriptor, -1 after a refusal, or -2 when a link was followed and the walk
    // goes on.
    int OpenLast(const std::string& strName);
    // The directory on top, reopened to be read, as the last component.
    int OpenTopAsLast();
    // The checks on the descriptor opened for the last component; the descriptor or -1.
    int Finish(int nFd, const std::string& strPath);

    const std::string m_strShown;
    const _stTrustedOpen m_how;
    std::vector<_stStep> m_vecSteps;
    std::deque<std::string> m_dqTodo;
    int m_nLinks = 0;
    std::string m_strWhy;
    int m_nErrno = EPERM;
};

bool CWalk::GoUp(bool bPassOn)
{
    if (m_vecSteps.size() > 1) {
        close(m_vecSteps.back().nFd);
        m_vecSteps.pop_back();
        return true;
    }
    const _stStep& top = m_vecSteps.back();
    if (top.strPath == "/") {
        return true;  // "/.." is "/"
    }
    // Above the anchor: its parent is checked like any other directory.
    const std::string strParent = ParentOf(top.strPath);
    const int nFd = openat(top.nFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
        return RefuseErrno(strParent, errno);
    }
    close(top.nFd);
    m_vecSteps.clear();
    return Enter(nFd, strParent, bPassOn);
}

bool CWalk::Follow(int nLinkFd, const std::string& strLink, bool bPassOn)
{
    if (++m_nLinks > kMaxLinks) {
        return RefuseErrno(strLink, ELOOP);
    }
    char szTarget[PATH_MAX];
    const ssize_t n = readlinkat(nLinkFd, "", szTarget, sizeof(szTarget));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szTarget)) {
        return RefuseErrno(strLink, n < 0 ? errno : ENAMETOOLONG);
    }
    const std::string strTarget(szTarget, static_cast<size_t>(n));
    if (strTarget.empty()) {
        return RefuseErrno(strLink, ENOENT);
    }
    Split(strTarget, m_dqTodo, true);
    return strTarget[0] != '/' || EnterRoot(bPassOn || !m_dqTodo.empty());
}

int CWalk::Peek(const std::string& strName, struct stat& st) const
{
    const int nFd = openat(m_vecSteps.back().nFd, strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0) {
        return -1;
    }
    if (fstat(nFd, &st) != 0) {
        const int nErrno = errno;
        close(nFd);
        errno = nErrno;
        return -1;
    }
    return nFd;
}

int CWalk::Finish(int nFd, const std::string& strPath)
{
    struct stat st;
    bool bOk = false;
    if (fstat(nFd, &st) != 0) {
        RefuseErrno(strPath, errno);
    } else if (!CheckComponent(st, strPath, m_how.enKind == TRUSTED_ANCHOR)) {
    } else if ((m_how.enKind == TRUSTED_DIR || m_how.enKind == TRUSTED_ANCHOR) && !S_ISDIR(st.st_mode)) {
        Refuse(strPath + " is " + KindOf(st.st_mode) + ", not a directory");
    } else if ((m_how.enKind == TRUSTED_FILE || m_how.enKind == TRUSTED_SECRET) && !S_ISREG(st.st_mode)) {
        Refuse(strPath + " is " + KindOf(st.st_mode) + ", not a regular file");
    } else if (m_how.enKind == TRUSTED_ENTRY && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        Refuse(strPath + " is " + KindOf(st.st_mode) + ", neither a directory nor a regular file");
    } else if (m_how.enKind == TRUSTED_SECRET && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        Refuse(SecretWhy(strPath, st.st_mode));
    } else if ((m_how.nOpenFlags & O_NONBLOCK) == 0 && fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) & ~O_NONBLOCK) != 0) {
        RefuseErrno(strPath, errno);
    } else if ((m_how.nOpenFlags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ftruncate(nFd, 0) != 0) {
        RefuseErrno(strPath, errno);
    } else {
        bOk = true;
    }
    if (!bOk) {
        close(nFd);
        return -1;
    }
    return nFd;
}

int CWalk::OpenTopAsLast()
{
    const _stStep& top = m_vecSteps.back();
    if (m_how.enKind == TRUSTED_FILE || m_how.enKind == TRUSTED_SECRET) {
        Refuse(top.strPath + " is a directory, not a regular file");
        return -1;
    }
    const int nFd = openat(top.nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
        RefuseErrno(top.strPath, errno);
        return -1;
    }
    return Finish(nFd, top.strPath);
}

int CWalk::OpenLast(const std::string& strName)
{
    const int nDirFd = m_vecSteps.back().nFd;
    const std::string strPath = Join(m_vecSteps.back().strPath, strName);
    const bool bDir = m_how.enKind == TRUSTED_DIR || m_how.enKind == TRUSTED_ANCHOR;
    if (bDir && (m_how.nOpenFlags & O_CREAT) != 0 && mkdirat(nDirFd, strName.c_str(), m_how.nDirMode) != 0 &&
        errno != EEXIST) {
        RefuseErrno(strPath, errno);
        return -1;
    }
    // O_NONBLOCK: a FIFO never holds the open; O_TRUNC waits until the file passed.
    int nFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (bDir) {
        nFlags |= O_RDONLY | O_DIRECTORY;
    } else if (m_how.enKind == TRUSTED_ENTRY) {
        nFlags |= O_RDONLY;
    } else {
        nFlags |= m_how.nOpenFlags & (O_ACCMODE | O_CREAT | O_EXCL | O_APPEND);
    }
    const int nFd = openat(nDirFd, strName.c_str(), nFlags, m_how.nMode);
    if (nFd >= 0) {
        return Finish(nFd, strPath);
    }
    const int nErrno = errno;
    // Why it failed is told by what is there: a link to follow, or an entry that fails
    // the checks (which says more than the open's errno).
    struct stat st;
    const int nPeekFd = Peek(strName, st);
    if (nPeekFd < 0) {
        RefuseErrno(strPath, nErrno);
        return -1;
    }
    int nResult = -1;
    if (!CheckComponent(st, strPath, S_ISLNK(st.st_mode))) {
    } else if (S_ISLNK(st.st_mode) && (m_how.nOpenFlags & O_NOFOLLOW) != 0) {
        Refuse(strPath + " is a symbolic link");
    } else if (S_ISLNK(st.st_mode)) {
        nResult = Follow(nPeekFd, strPath, false) ? -2 : -1;
    } else if (bDir && !S_ISDIR(st.st_mode)) {
        Refuse(strPath + " is " + KindOf(st.st_mode) + ", not a directory");
    } else if (!bDir && !S_ISREG(st.st_mode)) {
        Refuse(strPath + " is " + KindOf(st.st_mode) + ", not a regular file");
    } else {
        RefuseErrno(strPath, nErrno);
    }
    close(nPeekFd);
    return nResult;
}

int CWalk::Run(int nAnchorFd, const std::string& strAnchor, const std::string& strRel, std::string& strWhy)
{
    const bool bAbsolute = !strRel.empty() && strRel[0] == '/';
    Split(strRel, m_dqTodo, false);
    bool bOk = true;
    if (bAbsolute || nAnchorFd < 0) {
        bOk = EnterRoot(!m_dqTodo.empty());
    } else {
        const int nFd = fcntl(nAnchorFd, F_DUPFD_CLOEXEC, 0);
        bOk = nFd >= 0 ? Enter(nFd, strAnchor, !m_dqTodo.empty()) : RefuseErrno(strAnchor, errno);
    }
    int nResult = -1;
    while (bOk) {
        if (m_dqTodo.empty()) {
            nResult = OpenTopAsLast();
            break;
        }
        const std::string strName = m_dqTodo.front();
        m_dqTodo.pop_front();
        const bool bLast = m_dqTodo.empty();
        if (strName == "..") {
            bOk = GoUp(!bLast);
            continue;
        }
        if (bLast) {
            nResult = OpenLast(strName);
            if (nResult != -2) {
                break;
            }
            bOk = true;
            continue;
        }
        const std::string strPath = Join(m_vecSteps.back().strPath, strName);
        struct stat st;
        int nFd = Peek(strName, st);
        if (nFd < 0 && errno == ENOENT && m_how.bMakeDirs) {
            if (mkdirat(m_vecSteps.back().nFd, strName.c_str(), m_how.nDirMode) != 0 && errno != EEXIST) {
                bOk = RefuseErrno(strPath, errno);
                continue;
            }
            nFd = Peek(strName, st);
        }
        if (nFd < 0) {
            bOk = RefuseErrno(strPath, errno);
        } else if (S_ISLNK(st.st_mode)) {
            bOk = CheckComponent(st, strPath, true) && Follow(nFd, strPath, true);
            close(nFd);
        } else {
            bOk = Enter(nFd, strPath, true);
        }
    }
    if (nResult < 0) {
        strWhy = m_strWhy;
        errno = m_nErrno;
        return -1;
    }
    return nResult;
}

}  // namespace

int CTrustedPath::Open(const std::string& path, const _stTrustedOpen& how, std::string& strWhy)
{
    if (path.empty()) {
        strWhy = "refusing an empty path";
        return -1;
    }
    std::string strFull = path;
    if (path[0] != '/') {
        char szCwd[PATH_MAX];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
            strWhy = "refusing " + path + ": the working directory: " + strerror(errno);
            return -1;
        }
        strFull = Join(szCwd, path);
    }
    CWalk walk(path, how);
    return walk.Run(-1, "/", strFull, strWhy);
}

int CTrustedPath::OpenAt(int nDirFd, const std::string& strDirPath, const std::string& strRel,
                         const _stTrustedOpen& how, std::string& strWhy)
{
    const std::string strShown = strRel.empty() || strRel[0] == '/' ? strRel : Join(strDirPath, strRel);
    CWalk walk(strShown.empty() ? strDirPath : strShown, how);
    return walk.Run(nDirFd, strDirPath, strRel, strWhy);
}

bool CTrustedPath::ReadFile(const std::string& path, _enTrustedKind enKind, std::string& out,
                            unsigned long long nLimit, std::string& strWhy)
{
    _stTrustedOpen how;
    how.enKind = enKind;
    const int nFd = Open(path, how, strWhy);
    if (nFd < 0) {
        return false;
    }
    const bool bOk = ReadAll(nFd, path, out, nLimit, strWhy);
    close(nFd);
    return bOk;
}

bool CTrustedPath::CheckSecret(int nFd, const std::string& path, std::string& strWhy)
{
    struct stat st;
    if (fstat(nFd, &st) != 0) {
        strWhy = "refusing " + path + ": " + strerror(errno);
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        strWhy = "refusing " + path + ": " + SecretWhy(path, st.st_mode);
        return false;
    }
    return true;
}

bool CTrustedPath::ReadAll(int nFd, const std::string& path, std::string& out, unsigned long long nLimit,
                           std::string& strWhy)
{
    if (!hostagent::ReadToLimit(nFd, out, nLimit)) {
        strWhy = errno == EFBIG ? path + " holds more than " + std::to_string(nLimit) + " bytes"
                                : "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace orv
