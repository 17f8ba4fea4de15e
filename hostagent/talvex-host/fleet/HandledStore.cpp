// The store of handled fleet commands.
#include "hostagent/talvex-host/fleet/HandledStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/hostlib/internal/Io.h"

namespace talvexhost {

namespace {

// About what one entry's "take" line holds, to weigh the live part of the file.
const size_t kTakeLineBytes = 192;

std::string EntryKey(const std::string& strOp, const std::string& strNonce)
{
    return strOp + "\n" + strNonce;  // an operator's name holds no LF
}

std::string OperatorOf(const std::string& strKey)
{
    return strKey.substr(0, strKey.find('\n'));
}

std::string TakeLine(const std::string& strKey, int64_t nTs, int64_t nAtMs, const std::string& strCmd)
{
    const size_t nLf = strKey.find('\n');
    std::string strLine = "{";
    AppendTextMember(strLine, "take", strKey.substr(nLf + 1));
    AppendTextMember(strLine, "op", strKey.substr(0, nLf));
    strLine += ", \"ts\": " + std::to_string(nTs) + ", \"at\": " + std::to_string(nAtMs);
    AppendTextMember(strLine, "cmd", strCmd);
    strLine += "}\n";
    return strLine;
}

std::string AnswerLine(const std::string& strCmd, const std::vector<CHandledStore::_stSent>& vecSent)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "answer", strCmd);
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

bool Int64Member(const rapidjson::Value& object, const char* pszName, int64_t& nOut)
{
    auto it = object.FindMember(pszName);
    if (it == object.MemberEnd() || !it->value.IsInt64()) {
        return false;
    }
    nOut = it->value.GetInt64();
    return true;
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

bool CHandledStore::Open(const std::string& strPath, const _stLimits& limits, int64_t nNowMs, std::string& strWhy)
{
    m_strPath = strPath;
    m_limits = limits;
    std::ifstream file(strPath, std::ios::binary);
    std::string strLine;
    int64_t nClockMs = 0;
    // Every line: an entry is judged by its ts and the window in force, never by how many
    // came before it.
    while (file && std::getline(file, strLine)) {
        // A line cut short by an ending program is not an event; the ones before it stand.
        Replay(strLine, nClockMs);
    }
    m_nClockMs = std::max(nClockMs, nNowMs);
    // A ts past the window ahead did not come through the gate under this window: whatever it
    // is, it is held no longer than two windows from now, and written back so, so that the
    // next start does not count those two windows anew.
    const int64_t nLatestTs = m_nClockMs + m_limits.nWindowMs;
    for (auto& entry : m_mapEntries) {
        entry.second.nTs = std::min(entry.second.nTs, nLatestTs);
        entry.second.nExpiresMs = entry.second.nTs + m_limits.nWindowMs;
        m_mapExpiry.emplace(entry.second.nExpiresMs, entry.first);
    }
    Expire(nNowMs);
    // Answers whose command is not (or no longer) kept go with it.
    std::unordered_set<std::string> setLive;
    for (const auto& entry : m_mapEntries) {
        setLive.insert(entry.second.strCmd);
    }
    for (auto it = m_mapAnswers.begin(); it != m_mapAnswers.end();) {
        if (setLive.count(it->first) == 0) {
            m_nAnswerBytes -= SentBytes(it->second);
            it = m_mapAnswers.erase(it);
        } else {
            ++it;
        }
    }
    return Compact(nNowMs, strWhy);
}

void CHandledStore::Replay(const std::string& strLine, int64_t& nClockMs)
{
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strLine, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return;
    }
    int64_t nAt = 0;
    int64_t nFloor = 0;
    if (Int64Member(doc, "clock", nAt) && Int64Member(doc, "floor", nFloor)) {
        nClockMs = std::max(nClockMs, nAt);
        m_nFloorMs = std::max(m_nFloorMs, nFloor);
        return;
    }
    if (doc.HasMember("take")) {
        int64_t nTs = 0;
        if (!Int64Member(doc, "ts", nTs)) {
            // An older store's line holds its expiry alone: it is kept as long as it said.
            int64_t nExp = 0;
            if (!Int64Member(doc, "exp", nExp)) {
                return;
            }
            nTs = nExp - m_limits.nWindowMs;
        }
        if (Int64Member(doc, "at", nAt)) {
            nClockMs = std::max(nClockMs, nAt);
        }
        const std::string strKey = EntryKey(StringMember(doc, "op"), StringMember(doc, "take"));
        auto inserted = m_mapEntries.emplace(strKey, _stEntry());
        if (inserted.second) {
            inserted.first->second.nTs = nTs;
            inserted.first->second.strCmd = StringMember(doc, "cmd");
            ++m_mapPerOperator[OperatorOf(strKey)];
        }
        return;
    }
    auto itMsgs = doc.FindMember("msgs");
    const std::string strCmd = StringMember(doc, "answer");
    if (itMsgs == doc.MemberEnd() || !itMsgs->value.IsArray() || strCmd.empty()) {
        return;
    }
    std::vector<_stSent> vecSent;
    for (const rapidjson::Value& msg : itMsgs->value.GetArray()) {
        if (!msg.IsObject()) {
            return;
        }
        vecSent.push_back({StringMember(msg, "type"), StringMember(msg, "payload")});
    }
    Keep(strCmd, std::move(vecSent));
}

int64_t CHandledStore::OldestRemembered(int64_t nNowMs) const
{
    return std::max(m_nFloorMs, Clock(nNowMs) - m_limits.nWindowMs);
}

size_t CHandledStore::Entries(const std::string& strOp) const
{
    auto it = m_mapPerOperator.find(strOp);
    return it == m_mapPerOperator.end() ? 0 : it->second;
}

CHandledStore::_enSeen CHandledStore::Seen(const std::string& strOp, const std::string& strNonce,
                                           const std::string& strCmd, std::vector<_stSent>& vecSent) const
{
    auto it = m_mapEntries.find(EntryKey(strOp, strNonce));
    if (it == m_mapEntries.end()) {
        return _enSeen::kNew;
    }
    if (it->second.strCmd != strCmd) {
        // An older store kept no hash: that nonce was handled, by what no longer matters.
        return it->second.strCmd.empty() ? _enSeen::kForgotten : _enSeen::kOtherCommand;
    }
    auto itAnswer = m_mapAnswers.find(strCmd);
    if (itAnswer == m_mapAnswers.end()) {
        return _enSeen::kForgotten;
    }
    vecSent = itAnswer->second;
    return _enSeen::kAnswered;
}

bool CHandledStore::Take(const std::string& strOp, const std::string& strNonce, const std::string& strCmd,
                         int64_t nTs, int64_t nNowMs, std::string& strWhy)
{
    Expire(nNowMs);
    // Letting a live nonce go would let its command run again: past the quota, refuse instead.
    if (Entries(strOp) >= m_limits.nMaxLivePerOperator) {
        strWhy = "operator \"" + strOp + "\" has " + std::to_string(m_limits.nMaxLivePerOperator) +
                 " commands within the replay window already (max_live_commands_per_operator)";
        return false;
    }
    // Dead lines (expired entries, answers let go) are dropped once they outweigh the live ones.
    const size_t nLiveBytes = m_mapEntries.size() * kTakeLineBytes + m_nAnswerBytes;
    if ((m_nFileLines > 4 * m_mapEntries.size() + 1024 || m_nFileBytes > 2 * nLiveBytes + (1u << 20)) &&
        !Compact(nNowMs, strWhy)) {
        return false;
    }
    const std::string strKey = EntryKey(strOp, strNonce);
    if (!AppendLine(TakeLine(strKey, nTs, Clock(nNowMs), strCmd), strWhy)) {
        return false;
    }
    m_nClockMs = Clock(nNowMs);
    Insert(strKey, nTs, strCmd);
    return true;
}

void CHandledStore::Insert(const std::string& strKey, int64_t nTs, const std::string& strCmd)
{
    _stEntry& entry = m_mapEntries[strKey];
    entry.nTs = std::min(nTs, m_nClockMs + m_limits.nWindowMs);
    entry.nExpiresMs = entry.nTs + m_limits.nWindowMs;
    entry.strCmd = strCmd;
    ++m_mapPerOperator[OperatorOf(strKey)];
    m_mapExpiry.emplace(entry.nExpiresMs, strKey);
}

void CHandledStore::Answer(const std::string& strCmd, const std::vector<_stSent>& vecSent)
{
    std::string strWhy;
    if (m_mapAnswers.count(strCmd) == 0 && SentBytes(vecSent) <= m_limits.nMaxAnswerBytes &&
        AppendLine(AnswerLine(strCmd, vecSent), strWhy)) {
        Keep(strCmd, vecSent);
    }
}

void CHandledStore::Keep(const std::string& strCmd, std::vector<_stSent> vecSent)
{
    const size_t nBytes = SentBytes(vecSent);
    if (nBytes > m_limits.nMaxAnswerBytes || !m_mapAnswers.emplace(strCmd, std::move(vecSent)).second) {
        return;
    }
    m_nAnswerBytes += nBytes;
    m_queAnswered.push_back(strCmd);
    while (m_nAnswerBytes > m_limits.nMaxAnswerBytes && !m_queAnswered.empty()) {
        auto it = m_mapAnswers.find(m_queAnswered.front());
        m_queAnswered.pop_front();
        if (it != m_mapAnswers.end()) {
            m_nAnswerBytes -= SentBytes(it->second);
            m_mapAnswers.erase(it);
        }
    }
}

void CHandledStore::Expire(int64_t nNowMs)
{
    const int64_t nClockMs = Clock(nNowMs);
    while (!m_mapExpiry.empty() && m_mapExpiry.begin()->first < nClockMs) {
        auto it = m_mapEntries.find(m_mapExpiry.begin()->second);
        if (it != m_mapEntries.end()) {
            auto itAnswer = m_mapAnswers.find(it->second.strCmd);
            if (itAnswer != m_mapAnswers.end()) {
                m_nAnswerBytes -= SentBytes(itAnswer->second);
                m_mapAnswers.erase(itAnswer);
            }
            auto itOp = m_mapPerOperator.find(OperatorOf(it->first));
            if (itOp != m_mapPerOperator.end() && --itOp->second == 0) {
                m_mapPerOperator.erase(itOp);
            }
            m_mapEntries.erase(it);
        }
        m_mapExpiry.erase(m_mapExpiry.begin());
    }
    // The queue of answers keeps the hashes of expired ones until they reach its front.
    if (m_queAnswered.size() > 2 * m_mapAnswers.size() + 64) {
        std::deque<std::string> queLive;
        for (const std::string& strCmd : m_queAnswered) {
            if (m_mapAnswers.count(strCmd) != 0) {
                queLive.push_back(strCmd);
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
bool CHandledStore::Compact(int64_t nNowMs, std::string& strWhy)
{
    const std::string strTemp = m_strPath + ".new";
    const int nFd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bOk = nFd >= 0;
    // What is dropped from here on lies below the floor, whatever window a later start has.
    const int64_t nFloorMs = OldestRemembered(nNowMs);
    size_t nLines = 0;
    size_t nBytes = 0;
    std::string strBuffer;
    auto write = [&](const std::string& strLine) {
        ++nLines;
        nBytes += strLine.size();
        strBuffer += strLine;
        if (strBuffer.size() < (1u << 16)) {
            return true;
        }
        const bool bWritten = hostagent::WriteAll(nFd, strBuffer.data(), strBuffer.size());
        strBuffer.clear();
        return bWritten;
    };
    bOk = bOk && write("{\"clock\": " + std::to_string(Clock(nNowMs)) + ", \"floor\": " + std::to_string(nFloorMs) +
                       "}\n");
    for (auto it = m_mapEntries.begin(); bOk && it != m_mapEntries.end(); ++it) {
        bOk = write(TakeLine(it->first, it->second.nTs, Clock(nNowMs), it->second.strCmd));
    }
    for (auto it = m_queAnswered.begin(); bOk && it != m_queAnswered.end(); ++it) {
        auto itAnswer = m_mapAnswers.find(*it);
        if (itAnswer != m_mapAnswers.end()) {
            bOk = write(AnswerLine(*it, itAnswer->second));
        }
    }
    bOk = bOk && hostagent::WriteAll(nFd, strBuffer.data(), strBuffer.size());
    bOk = nFd >= 0 && fsync(nFd) == 0 && bOk;
    if (nFd >= 0 && (close(nFd) != 0 || !bOk)) {
        bOk = false;
    }
    if (!bOk || rename(strTemp.c_str(), m_strPath.c_str()) != 0) {
        strWhy = m_strPath + ": " + strerror(errno);
        unlink(strTemp.c_str());
        return false;
    }
    m_nFloorMs = nFloorMs;
    m_nClockMs = Clock(nNowMs);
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
