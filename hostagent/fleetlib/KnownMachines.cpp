// The known machines file.
#include "hostagent/fleetlib/KnownMachines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

// The id and key of a line, or empties for a blank or comment line; false when it is neither.
bool SplitLine(const std::string& strLine, std::string& strId, std::string& strKey)
{
    strId.clear();
    strKey.clear();
    const size_t nFirst = strLine.find_first_not_of(" \t");
    if (nFirst == std::string::npos || strLine[nFirst] == '#') {
        return true;
    }
    const size_t nSpace = strLine.find_first_of(" \t", nFirst);
    const size_t nKey = nSpace == std::string::npos ? nSpace : strLine.find_first_not_of(" \t", nSpace);
    if (nKey == std::string::npos) {
        return false;
    }
    strId = strLine.substr(nFirst, nSpace - nFirst);
    const size_t nEnd = strLine.find_last_not_of(" \t\r");
    strKey = strLine.substr(nKey, nEnd + 1 - nKey);
    return strKey.find_first_of(" \t") == std::string::npos;
}

// Whoever may write in the file's directory may put another file in its place: the directory
// is held to what the file is, its owner root or this user and writable by nobody else.
bool CheckDirectoryOf(const std::string& strPath, std::string& strWhy)
{
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    struct stat st;
    if (stat(strDir.c_str(), &st) != 0) {
        // No directory yet: Pin makes it, as it should be.
        if (errno == ENOENT) {
            return true;
        }
        strWhy = strDir + ": " + strerror(errno);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        strWhy = strDir + " belongs to user " + std::to_string(st.st_uid) +
                 ", neither root nor this program's user, who alone may own the directory of the known machines";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char szMode[8];
        snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        strWhy = strDir + " is writable by group or others (mode " + szMode +
                 "), who could put other keys in place of the known machines";
        return false;
    }
    return true;
}

}  // namespace

bool MakeParentDirs(const std::string& strPath, std::string& strWhy)
{
    for (size_t nSlash = strPath.find('/', 1); nSlash != std::string::npos; nSlash = strPath.find('/', nSlash + 1)) {
        const std::string strDir = strPath.substr(0, nSlash);
        if (mkdir(strDir.c_str(), 0700) != 0 && errno != EEXIST) {
            strWhy = strDir + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool CKnownMachines::Load(const std::string& strPath, std::string& strWhy)
{
    m_strPath = strPath;
    m_vecLines.clear();
    m_mapKeys.clear();
    if (!CheckDirectoryOf(strPath, strWhy)) {
        return false;
    }
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0 && errno == ENOENT) {
        return true;
    }
    const int nFd = orv::CTrustedPath::Open(strPath, orv::_stTrustedOpen(), strWhy);
    if (nFd < 0) {
        return false;
    }
    // Read from the descriptor that was checked; a file of pins is far smaller than this.
    std::string strText;
    const bool bRead = hostagent::ReadToLimit(nFd, strText, 16u << 20);
    const int nErrno = errno;
    close(nFd);
    if (!bRead) {
        strWhy = strPath + ": " + strerror(nErrno);
        return false;
    }
    std::istringstream in(strText);
    std::string strLine;
    for (int nLine = 1; std::getline(in, strLine); ++nLine) {
        std::string strId;
        std::string strKey;
        const std::string strWhere = strPath + ":" + std::to_string(nLine) + ": ";
        CEd25519Key key;
        if (!SplitLine(strLine, strId, strKey)) {
            strWhy = strWhere + "not \"ID PUBLIC_KEY_BASE64\"";
            return false;
        }
        if (!strId.empty() && !IsEnvelopeName(strId)) {
            strWhy = strWhere + "\"" + strId + "\" is not a machine id";
            return false;
        }
        std::string strKeyWhy;
        if (!strId.empty() && !key.FromPublicBase64(strKey, strKeyWhy)) {
            strWhy = strWhere + strKeyWhy;
            return false;
        }
        if (!strId.empty() && !m_mapKeys.emplace(strId, std::move(key)).second) {
            strWhy = strWhere + "machine " + strId + " is pinned twice";
            return false;
        }
        m_vecLines.push_back(strLine);
    }
    return true;
}

const CEd25519Key* CKnownMachines::Find(const std::string& strId) const
{
    auto it = m_mapKeys.find(strId);
    return it == m_mapKeys.end() ? nullptr : &it->second;
}

std::vector<std::string> CKnownMachines::Ids() const
{
    std::vector<std::string> vecIds;
    for (const auto& pinned : m_mapKeys) {
        vecIds.push_back(pinned.first);
    }
    return vecIds;
}

bool CKnownMachines::Pin(const std::string& strId, const CEd25519Key& key, std::string& strWhy)
{
    const std::string strNew = strId + " " + key.PublicBase64();
    bool bReplaced = false;
    for (std::string& strLine : m_vecLines) {
        std::string strLineId;
        std::string strKey;
        if (SplitLine(strLine, strLineId, strKey) && strLineId == strId) {
            strLine = strNew;
            bReplaced = true;
        }
    }
    if (!bReplaced) {
        m_vecLines.push_back(strNew);
    }
    std::string strText;
    for (const std::string& strLine : m_vecLines) {
        strText += strLine + "\n";
    }
    const std::string strTemp = m_strPath + ".tmp";
    unlink(strTemp.c_str());
    if (!MakeParentDirs(m_strPath, strWhy)) {
        return false;
    }
    const int nFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool bOk = nFd >= 0 && write(nFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size()) &&
               fsync(nFd) == 0;
    bOk = nFd >= 0 && close(nFd) == 0 && bOk && rename(strTemp.c_str(), m_strPath.c_str()) == 0;
    if (!bOk) {
        strWhy = m_strPath + ": " + strerror(errno);
        unlink(strTemp.c_str());
        return false;
    }
    std::string strIgnored;
    CEd25519Key copy;
    copy.FromPublicBase64(key.PublicBase64(), strIgnored);
    m_mapKeys[strId] = std::move(copy);
    return true;
}

}  // namespace talvexhost
