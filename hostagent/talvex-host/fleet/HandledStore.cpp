// The store of handled fleet commands.
#include "hostagent/talvex-host/fleet/HandledStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

// About what one entry's "take" line holds, to weigh the live part of the file.
const size_t kTakeLineBytes = 128;

std::string EntryKey(const std::string& strOp, const std::string& strNonce)
{
    return strOp + "\n" + strNonce;  // an operator's name holds no LF
}

std::string TakeLine(const std::string& strKey, int64_t nExpiresMs)
{
    const size_t nLf = strKey.find('\n');
    std::string strLine = "{";
    AppendTextMember(strLine, "take", strKey.substr(nLf + 1));
    AppendTextMember(strLine, "op", strKey.substr(0, nLf));
    strLine += ", \"exp\": " + std::to_string(nExpiresMs) + "}\n";
    return strLine;
}

std::string AnswerLine(const std::string& strKey, const std::vector<CHandledStore::_stSent>& vecSent)
{
    const size_t nLf = strKey.find('\n');
    std::string strLine = "{";
    AppendTextMember(strLine, "answer", strKey.substr(nLf + 1));
    AppendTextMember(strLine, "op", strKey.substr(0, nLf));
    strLine += ", \"msgs\": [";
    for (size_t i = 0; i < vecSent.size(); ++i) {
        std::string strMsg = "{";
        AppendTextMember(strMsg, "type", vecSent[i].strType);
        AppendTextMember(strMsg, "payload", vecSent[i].strPayload);
        strLine += (i == 0 ? "" : ", ") + strMsg + "}";
    }
    strLine += "]}\n";
    return strLine;
}

std::string StringMember(const rapidjson::Value& object, const char* pszName)
{
    auto it = object.FindMember(pszName);
    return it == object.MemberEnd() || !it->value.IsString()
               ? std::string()
               : std::string(it->value.GetString(), it->value.GetStringLength());
}

size_t SentBytes(const std::vector<CHandledStore::_stSent>& vecSent)
{
    size_t n = 0;
    for (const CHandledStore::_stSent& sent : vecSent) {
        n += sent.strType.size() + sent.strPayload.size();
    }
    return n;
}

}  // namespace

CHandledStore::~CHandledStore()
{
    if (m_nFd >= 0) {
        close(m_nFd);
    }
}

bool CHandledStore::Open(const std::string& strPath, size_t nMaxEntries, size_t nMaxAnswerBytes, int64_t nNowMs,
                         std::string& strWhy)
{
    m_strPath = strPath;
    m_nMaxEntries = nMaxEntries;
    m_nMaxAnswerBytes = nMaxAnswerBytes;
    std::ifstream file(strPath, std::ios::binary);
    std::string strLine;
    while (file && std::getline(file, strLine)) {
        // A line cut short by an ending program is not an event; the ones before it stand.
        Replay(strLine);
    }
    Expire(nNowMs);
    return Compact(strWhy);
}

void CHandledStore::Replay(const std::string& strLine)
{
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strLine, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return;
    }
    const std::string strOp = StringMember(doc, "op");
    if (doc.HasMember("take")) {
        auto itExp = doc.FindMember("exp");
        if (itExp == doc.MemberEnd() || !itExp->value.IsInt64() || m_mapEntries.size() >= m_nMaxEntries) {
            return;
        }
        const std::string strKey = EntryKey(strOp, StringMember(doc, "take"));
        if (m_mapEntries.count(strKey) == 0) {
            m_mapEntries[strKey].nExpiresMs = itExp->value.GetInt64();
            m_mapExpiry.emplace(itExp->value.GetInt64(), strKey);
        }
        return;
    }
    auto itMsgs = doc.FindMember("msgs");
    const std::string strKey = EntryKey(strOp, StringMember(doc, "answer"));
    if (itMsgs == doc.MemberEnd() || !itMsgs->value.IsArray() || m_mapEntries.count(strKey) == 0) {
        return;
    }
    std::vector<_stSent> vecSent;
    for (const rapidjson::Value& msg : itMsgs->value.GetArray()) {
        if (!msg.IsObject()) {
            return;
        }
        vecSent.push_back({StringMember(msg, "type"), StringMember(msg, "payload")});
    }
    Keep(strKey, std::move(vecSent));
}

CHandledStore::_enSeen CHandledStore::Seen(const std::string& strOp, const std::string& strNonce,
                                           std::vector<_stSent>& vecSent) const
{
    auto it = m_mapEntries.find(EntryKey(strOp, strNonce));
    if (it == m_mapEntries.end()) {
        return _enSeen::kNew;
    }
    if (!it->second.bAnswered) {
        return _enSeen::kForgotten;
    }
    vecSent = it->second.vecSent;
    return _enSeen::kAnswered;
}

bool CHandledStore::Take(const std::string& strOp, const std::string& strNonce, int64_t nExpiresMs, int64_t nNowMs,
                         std::string& strWhy)
{
    Expire(nNowMs);
    // Letting a live nonce go would let its command run again: past the bound, refuse instead.
    if (m_mapEntries.size() >= m_nMaxEntries) {
        strWhy = "too many commands within the replay window (" + std::to_string(m_nMaxEntries) + ")";
        return false;
    }
    const std::string strKey = EntryKey(strOp, strNonce);
    // Dead lines (expired entries, answers let go) are dropped once they outweigh the live ones.
    const size_t nLiveBytes = m_mapEntries.size() * kTakeLineBytes + m_nAnswerBytes;
    if ((m_nFileLines > 4 * m_mapEntries.size() + 1024 || m_nFileBytes > 2 * nLiveBytes + (1u << 20)) &&
        !Compact(strWhy)) {
        return false;
    }
    if (!AppendLine(TakeLine(strKey, nExpiresMs), strWhy)) {
        return false;
    }
    m_mapEntries[strKey].nExpiresMs = nExpiresMs;
    m_mapExpiry.emplace(nExpiresMs, strKey);
    return true;
}

void CHandledStore::Answer(const std::string& strOp, const std::string& strNonce, const std::vector<_stSent>& vecSent)
{
    const std::string strKey = EntryKey(strOp, strNonce);
    if (m_mapEntries.count(strKey) == 0) {
        return;
    }
    std::string strWhy;
    if (SentBytes(vecSent) <= m_nMaxAnswerBytes && AppendLine(AnswerLine(strKey, vecSent), strWhy)) {
        Keep(strKey, vecSent);
    }
}

void CHandledStore::Keep(const std::string& strKey, std::vector<_stSent> vecSent)
{
    _stEntry& entry = m_mapEntries[strKey];
    if (entry.bAnswered || SentBytes(vecSent) > m_nMaxAnswerBytes) {
        return;
    }
    m_nAnswerBytes += SentBytes(vecSent);
    entry.vecSent = std::move(vecSent);
    entry.bAnswered = true;
    m_queAnswered.push_back(strKey);
    while (m_nAnswerBytes > m_nMaxAnswerBytes && !m_queAnswered.empty()) {
        auto it = m_mapEntries.find(m_queAnswered.front());
        m_queAnswered.pop_front();
        if (it != m_mapEntries.end() && it->second.bAnswered) {
            m_nAnswerBytes -= SentBytes(it->second.vecSent);
            it->second.vecSent.clear();
            it->second.bAnswered = false;
        }
    }
}

void CHandledStore::Expire(int64_t nNowMs)
{
    while (!m_mapExpiry.empty() && m_mapExpiry.begin()->first < nNowMs) {
        auto it = m_mapEntries.find(m_mapExpiry.begin()->second);
        if (it != m_mapEntries.end()) {
            m_nAnswerBytes -= it->second.bAnswered ? SentBytes(it->second.vecSent) : 0;
            m_mapEntries.erase(it);
        }
        m_mapExpiry.erase(m_mapExpiry.begin());
    }
    // The queue of answered entries keeps the names of expired ones until they reach its front.
    if (m_queAnswered.size() > 2 * m_mapEntries.size() + 64) {
        std::deque<std::string> queLive;
        for (const std::string& strKey : m_queAnswered) {
            auto it = m_mapEntries.find(strKey);
            if (it != m_mapEntries.end() && it->second.bAnswered) {
                queLive.push_back(strKey);
            }
        }
        m_queAnswered.swap(queLive);
    }
}

bool CHandledStore::AppendLine(const std::string& strLine, std::string& strWhy)
{
    // A line cut short would take the next one down with it when the file is read back.
    if (m_nFd < 0 || !hostagent::AppendRecord(m_nFd, strLine.data(), strLine.size(), m_nFileBytes)) {
        strWhy = m_strPath + ": " + strerror(errno);
        return false;
    }
    ++m_nFileLines;
    m_nFileBytes += strLine.size();
    return true;
}

// Writes the live entries to a new file and puts it in place of the old one.
bool CHandledStore::Compact(std::string& strWhy)
{
    const std::string strTemp = m_strPath + ".new";
    const int nFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bOk = nFd >= 0;
    size_t nLines = 0;
    size_t nBytes = 0;
    auto write = [&](const std::string& strLine) {
        ++nLines;
        nBytes += strLine.size();
        return hostagent::WriteAll(nFd, strLine.data(), strLine.size());
    };
    for (auto it = m_mapEntries.begin(); bOk && it != m_mapEntries.end(); ++it) {
        bOk = write(TakeLine(it->first, it->second.nExpiresMs));
    }
    for (auto it = m_queAnswered.begin(); bOk && it != m_queAnswered.end(); ++it) {
        auto itEntry = m_mapEntries.find(*it);
        if (itEntry != m_mapEntries.end() && itEntry->second.bAnswered) {
            bOk = write(AnswerLine(*it, itEntry->second.vecSent));
        }
    }
    bOk = nFd >= 0 && fsync(nFd) == 0 && bOk;
    if (nFd >= 0 && (close(nFd) != 0 || !bOk)) {
        bOk = false;
    }
    if (!bOk || rename(strTemp.c_str(), m_strPath.c_str()) != 0) {
        strWhy = m_strPath + ": " + strerror(errno);
        unlink(strTemp.c_str());
        return false;
    }
    if (m_nFd >= 0) {
        close(m_nFd);
    }
    m_nFd = open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (m_nFd < 0) {
        strWhy = m_strPath + ": " + strerror(errno);
        return false;
    }
    m_nFileLines = nLines;
    m_nFileBytes = nBytes;
    return true;
}

}  // namespace talvexhost
