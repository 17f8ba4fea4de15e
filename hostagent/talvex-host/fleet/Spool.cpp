// The spool of fleet messages.
#include "hostagent/talvex-host/fleet/Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "hostagent/hostlib/internal/Io.h"
#include "hostagent/talvex-host/Sandbox.h"

namespace talvexhost {

namespace {

// A box past this many bytes, and past twice its live part, is rewritten with the live part
// alone: reading it back then costs a few MiB at most, and rewrites stay rare.
const uint64_t kRewriteBytes = 4u << 20;
// A box that holds nothing live is emptied once it is past this many bytes, not at every
// message: truncating a file and allocating its blocks again cost a round trip a fifth more
// than the broker's own echo, and the next start drops the dead records anyway.
const uint64_t kEmptyBytes = 64u << 10;

// Reads all of `strPath` into `strText`; an absent file is empty.
bool ReadAll(const std::string& strPath, std::string& strText)
{
    struct stat st;
    const int nFd = hostagent::OpenRegularForRead(strPath, st);
    if (nFd < 0) {
        return errno == ENOENT;
    }
    // A box holds what the host spooled itself: its size is the only bound.
    const bool bOk = hostagent::ReadToLimit(nFd, strText, ULLONG_MAX);
    close(nFd);
    return bOk;
}

// The entries a box's records leave live, by sequence number; the records after one that is
// cut short or garbled are not read.
std::map<uint64_t, CSpool::_stEntry> ParseRecords(const std::string& strText, uint64_t& nMaxSeq)
{
    std::map<uint64_t, CSpool::_stEntry> mapLive;
    size_t nAt = 0;
    while (nAt < strText.size()) {
        const size_t nLf = strText.find('\n', nAt);
        if (nLf == std::string::npos) {
            break;
        }
        char cKind = 0;
        unsigned long long nSeq = 0;
        unsigned long long nTopic = 0;
        unsigned long long nPayload = 0;
        const std::string strHead = strText.substr(nAt, nLf - nAt);
        nAt = nLf + 1;
        if (sscanf(strHead.c_str(), "%c %llu %llu %llu", &cKind, &nSeq, &nTopic, &nPayload) == 4 && cKind == 'A') {
            const size_t nLeft = strText.size() - nAt;
            if (nTopic >= nLeft || nPayload >= nLeft || nTopic + nPayload + 1 > nLeft ||
                strText[nAt + nTopic + nPayload] != '\n') {
                break;
            }
            CSpool::_stEntry& entry = mapLive[nSeq];
            entry.nSeq = nSeq;
            entry.strTopic = strText.substr(nAt, nTopic);
            entry.strPayload = strText.substr(nAt + nTopic, nPayload);
            nAt += nTopic + nPayload + 1;
        } else if (sscanf(strHead.c_str(), "%c %llu", &cKind, &nSeq) == 2 && (cKind == 'S' || cKind == 'D')) {
            const auto it = mapLive.find(nSeq);
            if (it != mapLive.end() && cKind == 'S') {
                it->second.bStarted = true;
            } else if (it != mapLive.end()) {
                mapLive.erase(it);
            }
        } else {
            break;
        }
        nMaxSeq = std::max<uint64_t>(nMaxSeq, nSeq);
    }
    return mapLive;
}

std::string AddRecord(const CSpool::_stEntry& entry)
{
    return "A " + std::to_string(entry.nSeq) + " " + std::to_string(entry.strTopic.size()) + " " +
           std::to_string(entry.strPayload.size()) + "\n" + entry.strTopic + entry.strPayload + "\n";
}

}  // namespace

CSpool::~CSpool()
{
    for (_stBox* pBox : {&m_in, &m_out}) {
        if (pBox->nFd >= 0) {
            close(pBox->nFd);
        }
    }
}

bool CSpool::Open(const std::string& strDir, std::string& strWhy)
{
    const int nDirFd = OpenOwnDir(strDir, 0700, strWhy);
    if (nDirFd < 0) {
        strWhy = "cannot use the spool: " + strWhy;
        return false;
    }
    close(nDirFd);
    m_in.strPath = strDir + "/in.log";
    m_out.strPath = strDir + "/out.log";
    std::vector<_stEntry> vecIn;
    if (!Rewrite(m_in, vecIn, strWhy) || !Rewrite(m_out, m_vecUnsent, strWhy)) {
        return false;
    }
    for (_stEntry& entry : vecIn) {
        (entry.bStarted ? m_vecInterrupted : m_vecWaiting).push_back(std::move(entry));
    }
    // What was being handled when the last run ended is let go now.
    for (const _stEntry& entry : m_vecInterrupted) {
        Remove(_enBox::kIn, entry.nSeq);
    }
    return true;
}

bool CSpool::Rewrite(_stBox& box, std::vector<_stEntry>& vecLive, std::string& strWhy)
{
    std::string strText;
    if (!ReadAll(box.strPath, strText)) {
        strWhy = "cannot read the spool " + box.strPath + ": " + strerror(errno);
        return false;
    }
    uint64_t nMaxSeq = 0;
    std::string strNew;
    vecLive.clear();
    box.mapLive.clear();
    for (auto& live : ParseRecords(strText, nMaxSeq)) {
        const std::string strRecord =
            AddRecord(live.second) + (live.second.bStarted ? "S " + std::to_string(live.first) + "\n" : "");
        box.mapLive[live.first] = strRecord.size();
        strNew += strRecord;
        vecLive.push_back(std::move(live.second));
    }
    {
        std::lock_guard<std::mutex> lock(m_seqMutex);
        m_nNextSeq = std::max(m_nNextSeq, nMaxSeq + 1);
    }
    const std::string strTemp = box.strPath + ".tmp";
    const int nFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (nFd < 0 || !hostagent::WriteAll(nFd, strNew.data(), strNew.size()) ||
        rename(strTemp.c_str(), box.strPath.c_str()) != 0) {
        strWhy = "cannot write the spool " + box.strPath + ": " + strerror(errno);
        if (nFd >= 0) {
            close(nFd);
        }
        return false;
    }
    if (box.nFd >= 0) {
        close(box.nFd);
    }
    box.nFd = nFd;
    box.nLiveBytes = strNew.size();
    box.nBytes = strNew.size();
    return true;
}

bool CSpool::Append(_stBox& box, const std::string& strRecord)
{
    // A record cut short would end what the next start reads.
    if (!hostagent::AppendRecord(box.nFd, strRecord.data(), strRecord.size(), box.nBytes)) {
        return false;
    }
    box.nBytes += strRecord.size();
    return true;
}

bool CSpool::Add(_enBox enBox, const std::string& strTopic, const std::string& strPayload, uint64_t& nSeq,
                 std::string& strWhy)
{
    _stEntry entry;
    {
        std::lock_guard<std::mutex> lock(m_seqMutex);
        entry.nSeq = m_nNextSeq++;
    }
    entry.strTopic = strTopic;
    entry.strPayload = strPayload;
    const std::string strRecord = AddRecord(entry);
    _stBox& box = BoxOf(enBox);
    std::lock_guard<std::mutex> lock(box.mutex);
    if (!Append(box, strRecord)) {
        strWhy = "cannot write the spool " + box.strPath + ": " + strerror(errno);
        return false;
    }
    nSeq = entry.nSeq;
    box.mapLive[nSeq] = strRecord.size();
    box.nLiveBytes += strRecord.size();
    return true;
}

bool CSpool::MarkStarted(uint64_t nSeq)
{
    std::lock_guard<std::mutex> lock(m_in.mutex);
    return Append(m_in, "S " + std::to_string(nSeq) + "\n");
}

void CSpool::Remove(_enBox enBox, uint64_t nSeq)
{
    _stBox& box = BoxOf(enBox);
    std::lock_guard<std::mutex> lock(box.mutex);
    Append(box, "D " + std::to_string(nSeq) + "\n");
    const auto it = box.mapLive.find(nSeq);
    if (it != box.mapLive.end()) {
        box.nLiveBytes -= it->second;
        box.mapLive.erase(it);
    }
    if (box.mapLive.empty() && box.nBytes > kEmptyBytes && ftruncate(box.nFd, 0) == 0) {
        box.nBytes = 0;
    } else if (box.nBytes > kRewriteBytes && box.nBytes > 2 * box.nLiveBytes) {
        std::vector<_stEntry> vecLive;
        std::string strWhy;
        Rewrite(box, vecLive, strWhy);  // on failure the box only stays larger
    }
}

}  // namespace talvexhost
