// The spool of fleet messages.
#include "hostagent/talvex-host/Spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/talvex-host/Sandbox.h"

namespace talvexhost {

namespace {

const size_t kSeqDigits = 20;
const char* const kStartedSuffix = ".run";

const char* BoxName(CSpool::_enBox enBox)
{
    return enBox == CSpool::_enBox::kIn ? "in" : "out";
}

// The sequence number a spool file's name holds, and whether it is marked started; false for
// any other name (the temporary files of a write the process did not finish).
bool ParseName(const std::string& strName, uint64_t& nSeq, bool& bStarted)
{
    bStarted = strName.size() == kSeqDigits + strlen(kStartedSuffix) &&
               strName.compare(kSeqDigits, std::string::npos, kStartedSuffix) == 0;
    if ((strName.size() != kSeqDigits && !bStarted) ||
        strName.find_first_not_of("0123456789") < kSeqDigits) {
        return false;
    }
    nSeq = std::stoull(strName.substr(0, kSeqDigits));
    return true;
}

bool ReadEntry(const std::string& strPath, CSpool::_stEntry& entry)
{
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(strPath, st);
    if (nFd < 0) {
        return false;
    }
    std::string strText;
    char szBuf[65536];
    ssize_t n;
    while ((n = hostagent::ReadSome(nFd, szBuf, sizeof(szBuf))) > 0) {
        strText.append(szBuf, static_cast<size_t>(n));
    }
    close(nFd);
    const size_t nLf = strText.find('\n');
    if (n < 0 || nLf == std::string::npos) {
        return false;
    }
    entry.strTopic = strText.substr(0, nLf);
    entry.strPayload = strText.substr(nLf + 1);
    return true;
}

}  // namespace

std::string CSpool::PathOf(_enBox enBox, uint64_t nSeq, bool bStarted) const
{
    char szName[32];
    snprintf(szName, sizeof(szName), "%020llu", static_cast<unsigned long long>(nSeq));
    return m_strDir + "/" + BoxName(enBox) + "/" + szName + (bStarted ? kStartedSuffix : "");
}

bool CSpool::Open(const std::string& strDir, std::string& strWhy)
{
    m_strDir = strDir;
    for (const _enBox enBox : {_enBox::kIn, _enBox::kOut}) {
        if (!MakeDirs(strDir + "/" + BoxName(enBox), 0700)) {
            strWhy = "cannot create the spool " + strDir + "/" + BoxName(enBox) + ": " + strerror(errno);
            return false;
        }
        if (!ReadBox(enBox, strWhy)) {
            return false;
        }
    }
    return true;
}

bool CSpool::ReadBox(_enBox enBox, std::string& strWhy)
{
    const std::string strBox = m_strDir + "/" + BoxName(enBox);
    DIR* pDir = opendir(strBox.c_str());
    if (pDir == nullptr) {
        strWhy = "cannot read the spool " + strBox + ": " + strerror(errno);
        return false;
    }
    std::vector<std::pair<uint64_t, bool>> vecFound;
    while (const dirent* pEntry = readdir(pDir)) {
        uint64_t nSeq = 0;
        bool bStarted = false;
        if (ParseName(pEntry->d_name, nSeq, bStarted)) {
            vecFound.emplace_back(nSeq, bStarted);
        } else if (pEntry->d_name[0] != '.') {
            unlink((strBox + "/" + pEntry->d_name).c_str());  // a write cut short
        }
    }
    closedir(pDir);
    std::sort(vecFound.begin(), vecFound.end());
    for (const auto& found : vecFound) {
        _stEntry entry;
        entry.nSeq = found.first;
        m_nNextSeq = std::max<uint64_t>(m_nNextSeq, found.first + 1);
        if (!ReadEntry(PathOf(enBox, found.first, found.second), entry)) {
            strWhy = "cannot read " + PathOf(enBox, found.first, found.second) + ": " + strerror(errno);
            return false;
        }
        if (enBox == _enBox::kOut) {
            m_vecUnsent.push_back(std::move(entry));
        } else if (found.second) {
            Remove(enBox, found.first, true);
            m_vecInterrupted.push_back(std::move(entry));
        } else {
            m_vecWaiting.push_back(std::move(entry));
        }
    }
    return true;
}

bool CSpool::Add(_enBox enBox, const std::string& strTopic, const std::string& strPayload, uint64_t& nSeq,
                 std::string& strWhy)
{
    nSeq = m_nNextSeq++;
    const std::string strPath = PathOf(enBox, nSeq);
    const std::string strTemp = strPath + ".tmp";
    const int nFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const std::string strText = strTopic + "\n" + strPayload;
    const bool bOk = nFd >= 0 && hostagent::WriteAll(nFd, strText.data(), strText.size());
    const int nSavedErrno = errno;
    if (nFd >= 0) {
        close(nFd);
    }
    if (!bOk || rename(strTemp.c_str(), strPath.c_str()) != 0) {
        strWhy = "cannot write " + strPath + ": " + strerror(bOk ? errno : nSavedErrno);
        unlink(strTemp.c_str());
        return false;
    }
    return true;
}

bool CSpool::MarkStarted(uint64_t nSeq)
{
    return rename(PathOf(_enBox::kIn, nSeq).c_str(), PathOf(_enBox::kIn, nSeq, true).c_str()) == 0;
}

void CSpool::Remove(_enBox enBox, uint64_t nSeq, bool bStarted)
{
    unlink(PathOf(enBox, nSeq, bStarted).c_str());
}

}  // namespace talvexhost
