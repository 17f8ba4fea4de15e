// The store of handled fleet commands.
#include "hostagent/talvex-host/fleet/HandledStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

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

std::string TakeLine(const std::string& strKey, int64_t nTs, int64_t nAtMs, const std::string& strCmd,
                     int64_t nUntilMs)
{
    const size_t nLf = strKey.find('\n');
    std::string strLine = "{";
    AppendTextMember(strLine, "take", strKey.substr(nLf + 1));
    AppendTextMember(strLine, "op", strKey.substr(0, nLf));
    strLine += ", \"ts\": " + std::to_string(nTs) + ", \"at\": " + std::to_string(nAtMs);
    AppendTextMember(strLine, "cmd", strCmd);
    strLine += nUntilMs == 0 ? "}\n" : ", \"until\": " + std::to_string(nUntilMs) + "}\n";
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

std::string DoneLine(const std::string& strCmd)
{
    std::string strLine = "{";
    AppendTextMember(strLine, "done", strCmd);
    strLine += "}\n";
    return strLine;
}

std::string StringMember(const rapidjson::Value& object, const char* pszName)
{
    auto it = object.FindMember(pszName);
    return it == object.MemberEnd() || !it->value.IsString()
               ? std::string()
               : std::string(it->value.GetString(), it->value.GetStringLength());
}

// A member written by AppendTextMember: NAME, or NAME_b64 for bytes that are not UTF-8.
std::string TextMember(const rapidjson::Value& object, const char* pszName)
{
    if (object.HasMember(pszName)) {
        return StringMember(object, pszName);
    }
    std::string strBytes;
    if (!talvexhost::Base64Decode(StringMember(object, (std::string(pszName) + "_b64").c_str()), strBytes)) {
        return std::string();
    }
    return strBytes;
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

// Reads back the lines this store writes, in the exact form TakeLine and AnswerLine give them,
// without a JSON parser: a store of many live commands is read at every start. Anything else
// (an older form, a line cut short, a line another program changed) fails here and is read
// by the JSON parser instead.
class CLineCursor {
public:
    CLineCursor(const char* pLine, size_t nLen) : m_p(pLine), m_pEnd(pLine + nLen) {}

    bool Text(const char* pszText)
    {
        const size_t nLen = strlen(pszText);
        if (static_cast<size_t>(m_pEnd - m_p) < nLen || memcmp(m_p, pszText, nLen) != 0) {
            return false;
        }
        m_p += nLen;
        return true;
    }

    // A JSON string with the escapes AppendJsonString writes.
    bool String(std::string& strOut)
    {
        strOut.clear();
        if (!Text("\"")) {
            return false;
        }
        while (m_p < m_pEnd) {
            const char* pRun = m_p;
            while (m_p < m_pEnd && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20) {
                ++m_p;
            }
            strOut.append(pRun, m_p);
            if (m_p == m_pEnd || static_cast<unsigned char>(*m_p) < 0x20) {
                return false;
            }
            if (*m_p++ == '"') {
                return true;
            }
            if (m_p == m_pEnd) {
                return false;
            }
            switch (*m_p++) {
            case '"': strOut += '"'; break;
            case '\\': strOut += '\\'; break;
            case 'b': strOut += '\b'; break;
            case 'f': strOut += '\f'; break;
            case 'n': strOut += '\n'; break;
            case 'r': strOut += '\r'; break;
            case 't': strOut += '\t'; break;
            case 'u': {
                int nHi = 0;
                int nLo = 0;
                if (m_pEnd - m_p < 4 || m_p[0] != '0' || m_p[1] != '0' || !Hex(m_p[2], nHi) || !Hex(m_p[3], nLo) ||
                    nHi > 1) {
                    return false;
                }
                strOut += static_cast<char>(nHi * 16 + nLo);
                m_p += 4;
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // An integer as std::to_string writes it, short enough that it cannot overflow.
    bool Int(int64_t& nOut)
    {
        const bool bNegative = m_p < m_pEnd && *m_p == '-';
        const char* pDigits = m_p + (bNegative ? 1 : 0);
        const char* pEnd = pDigits;
        int64_t n = 0;
        while (pEnd < m_pEnd && *pEnd >= '0' && *pEnd <= '9' && pEnd - pDigits < 18) {
            n = n * 10 + (*pEnd++ - '0');
        }
        if (pEnd == pDigits || (pEnd < m_pEnd && *pEnd >= '0' && *pEnd <= '9') || (*pDigits == '0' && pEnd - pDigits > 1)) {
            return false;
        }
        nOut = bNegative ? -n : n;
        m_p = pEnd;
        return true;
    }

    bool AtEnd() const { return m_p == m_pEnd; }

private:
    static bool Hex(char ch, int& nOut)
    {
        nOut = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        return nOut >= 0;
    }

    const char* m_p;
    const char* m_pEnd;
};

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
    int64_t nClockMs = 0;
    std::string strPartial;  // what follows the last LF: a line cut short by an ending program
    struct stat st;
    const int nReadFd = hostagent::OpenRegularForRead(strPath, st);
    if (nReadFd < 0 && errno != ENOENT) {
        strWhy = strPath + ": " + strerror(errno);
        return false;
    }
    if (nReadFd >= 0) {
        // Room for what a file of this size may hold, so that its reading does not rehash
        // again and again; within a bound, whatever the file says.
        const size_t nLines = std::min<size_t>(static_cast<size_t>(st.st_size) / kTakeLineBytes, 1u << 20);
        m_mapEntries.reserve(nLines);
        m_mapAnswers.reserve(nLines);
        // Every line: an entry is judged by its ts and the window in force, never by how many
        // came before it. A file that cannot be read to its end is not taken for less than it
        // holds: that would let commands it remembers run again.
        std::vector<char> vecChunk(1u << 16);
        ssize_t nRead = 0;
        while ((nRead = hostagent::ReadSome(nReadFd, vecChunk.data(), vecChunk.size())) > 0) {
            strPartial.append(vecChunk.data(), static_cast<size_t>(nRead));
            size_t nStart = 0;
            for (size_t nLf = 0; (nLf = strPartial.find('\n', nStart)) != std::string::npos; nStart = nLf + 1) {
                Replay(strPartial.data() + nStart, nLf - nStart, nClockMs);
                ++m_nFileLines;
            }
            m_nFileBytes += nStart;
            strPartial.erase(0, nStart);
        }
        const int nErrno = errno;
        close(nReadFd);
        if (nRead < 0) {
            strWhy = strPath + ": " + strerror(nErrno);
            return false;
        }
        // The line cut short stands if it is whole but for its LF.
        Replay(strPartial.data(), strPartial.size(), nClockMs);
        m_nFileBytes += strPartial.size();
    }
    m_nClockMs = std::max(nClockMs, nNowMs);
    // A ts past the window ahead did not come through the gate under this window: whatever it
    // is, it is held no longer than two windows from now, and written back so, so that the
    // next start does not count those two windows anew.
    const int64_t nLatestTs = m_nClockMs + m_limits.nWindowMs;
    std::string strStart = "{\"clock\": " + std::to_string(m_nClockMs) + ", \"floor\": " +
                           std::to_string(OldestRemembered(nNowMs)) + "}\n";
    for (auto& entry : m_mapEntries) {
        if (entry.second.nTs > nLatestTs) {
            entry.second.nTs = nLatestTs;
            strStart += TakeLine(entry.first, entry.second.nTs, m_nClockMs, entry.second.strCmd, entry.second.nUntilMs);
        }
        // What lies below the floor was let go before, whatever this window would keep; its
        // lines stay in the file until it is next rewritten. A command with an expiry is kept
        // until then, whatever the window.
        entry.second.nExpiresMs = entry.second.nUntilMs != 0           ? entry.second.nUntilMs
                                  : entry.second.nTs < m_nFloorMs ? std::numeric_limits<int64_t>::min()
                                                                  : entry.second.nTs + m_limits.nWindowMs;
        m_mapExpiry.emplace(entry.second.nExpiresMs, &entry.first);
    }
    Expire(nNowMs);
    // Answers whose command is not (or no longer) kept go with it; most often there are none.
    // (A hash is one command's: two entries do not share one.)
    size_t nLive = 0;
    for (const auto& entry : m_mapEntries) {
        nLive += m_mapAnswers.count(entry.second.strCmd);
    }
    if (nLive != m_mapAnswers.size()) {
        std::unordered_map<std::string, std::vector<_stSent>> mapLive;
        for (const auto& entry : m_mapEntries) {
            auto it = m_mapAnswers.find(entry.second.strCmd);
            if (it != m_mapAnswers.end()) {
                mapLive.insert(m_mapAnswers.extract(it));
            }
        }
        for (const auto& answer : m_mapAnswers) {
            m_nAnswerBytes -= SentBytes(answer.second);
        }
        m_mapAnswers.swap(mapLive);
    }
    if (NeedsCompaction()) {
        return Compact(nNowMs, strWhy);
    }
    // Otherwise the file stays and the start adds what changed: the clock and the floor, and
    // the entries whose ts was held back (a later line of a nonce stands over an earlier one).
    // A line cut short is ended first, so that it does not run into the next one.
    if (!strPartial.empty()) {
        strStart.insert(0, "\n");
    }
    m_nFd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_nFd < 0 || !AppendLine(strStart, strWhy) || fdatasync(m_nFd) != 0) {
        strWhy = strPath + ": " + strerror(errno);
        return false;
    }
    m_nFileLines += static_cast<size_t>(std::count(strStart.begin(), strStart.end(), '\n')) - 1;
    m_nFloorMs = OldestRemembered(nNowMs);
    return true;
}

bool CHandledStore::NeedsCompaction() const
{
    // Dead lines (expired entries, answers let go) are dropped once they outweigh the live ones.
    const size_t nLiveBytes = m_mapEntries.size() * kTakeLineBytes + m_nAnswerBytes;
    return m_nFileLines > 4 * m_mapEntries.size() + 1024 || m_nFileBytes > 2 * nLiveBytes + (1u << 20);
}

void CHandledStore::Replay(const char* pLine, size_t nLen, int64_t& nClockMs)
{
    std::string strNonce;
    std::string strOp;
    std::string strCmd;
    int64_t nTs = 0;
    int64_t nAt = 0;
    int64_t nUntil = 0;
    CLineCursor take(pLine, nLen);
    if (take.Text("{\"take\": ") && take.String(strNonce) && take.Text(", \"op\": ") && take.String(strOp) &&
        take.Text(", \"ts\": ") && take.Int(nTs) && take.Text(", \"at\": ") && take.Int(nAt) &&
        take.Text(", \"cmd\": ") && take.String(strCmd) && (!take.Text(", \"until\": ") || take.Int(nUntil)) &&
        take.Text("}") && take.AtEnd()) {
        nClockMs = std::max(nClockMs, nAt);
        Restore(EntryKey(strOp, strNonce), nTs, std::move(strCmd), nUntil);
        return;
    }
    CLineCursor answer(pLine, nLen);
    if (answer.Text("{\"answer\": ") && answer.String(strCmd) && answer.Text(", \"msgs\": [")) {
        std::vector<_stSent> vecSent;
        bool bWhole = answer.Text("]}");
        while (!bWhole) {
            _stSent sent;
            if (!answer.Text("{\"type\": ") || !answer.String(sent.strType) || !answer.Text(", \"payload\": ") ||
                !answer.String(sent.strPayload) || !answer.Text("}")) {
                break;
            }
            vecSent.push_back(std::move(sent));
            bWhole = answer.Text("]}");
            if (!bWhole && !answer.Text(", ")) {
                break;
            }
        }
        if (bWhole && answer.AtEnd()) {
            if (!strCmd.empty()) {
                Keep(std::move(strCmd), std::move(vecSent));
            }
            return;
        }
    }
    CLineCursor done(pLine, nLen);
    if (done.Text("{\"done\": ") && done.String(strCmd) && done.Text("}") && done.AtEnd()) {
        m_setUnfinished.erase(strCmd);
        return;
    }
    if (nLen != 0) {
        ReplayJson(std::string(pLine, nLen), nClockMs);
    }
}

void CHandledStore::ReplayJson(const std::string& strLine, int64_t& nClockMs)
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
        int64_t nUntil = 0;
        Int64Member(doc, "until", nUntil);
        Restore(EntryKey(StringMember(doc, "op"), StringMember(doc, "take")), nTs, StringMember(doc, "cmd"), nUntil);
        return;
    }
    if (doc.HasMember("done")) {
        m_setUnfinished.erase(TextMember(doc, "done"));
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
        vecSent.push_back({TextMember(msg, "type"), TextMember(msg, "payload")});
    }
    Keep(strCmd, std::move(vecSent));
}

// The latest line of a nonce is the one in force: a nonce taken again once its entry expired,
// or an entry whose ts a start held back.
void CHandledStore::Restore(std::string strKey, int64_t nTs, std::string strCmd, int64_t nUntilMs)
{
    auto inserted = m_mapEntries.try_emplace(std::move(strKey));
    if (inserted.second) {
        ++m_mapPerOperator[OperatorOf(inserted.first->first)];
    }
    // The same command taken again is a start holding its ts back, not a new run of it. An
    // older store kept no hash: what it took is not known to be unfinished.
    if (inserted.second || inserted.first->second.strCmd != strCmd) {
        if (!inserted.second) {
            m_setUnfinished.erase(inserted.first->second.strCmd);
        }
        if (!strCmd.empty()) {
            m_setUnfinished.insert(strCmd);
        }
    }
    inserted.first->second.nTs = nTs;
    inserted.first->second.nUntilMs = nUntilMs;
    inserted.first->second.strCmd = std::move(strCmd);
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
        return m_setUnfinished.count(strCmd) != 0 ? _enSeen::kUnfinished : _enSeen::kForgotten;
    }
    vecSent = itAnswer->second;
    return _enSeen::kAnswered;
}

bool CHandledStore::Take(const std::string& strOp, const std::string& strNonce, const std::string& strCmd,
                         int64_t nTs, int64_t nNowMs, std::string& strWhy, int64_t nUntilMs)
{
    Expire(nNowMs);
    // Letting a live nonce go would let its command run again: past the quota, refuse instead.
    if (Entries(strOp) >= m_limits.nMaxLivePerOperator) {
        strWhy = "operator \"" + strOp + "\" has " + std::to_string(m_limits.nMaxLivePerOperator) +
                 " commands within the replay window already (max_live_commands_per_operator)";
        return false;
    }
    if (NeedsCompaction() && !Compact(nNowMs, strWhy)) {
        return false;
    }
    const std::string strKey = EntryKey(strOp, strNonce);
    if (!AppendLine(TakeLine(strKey, nTs, Clock(nNowMs), strCmd, nUntilMs), strWhy)) {
        return false;
    }
    m_nClockMs = Clock(nNowMs);
    Insert(strKey, nTs, strCmd, nUntilMs);
    return true;
}

void CHandledStore::Insert(const std::string& strKey, int64_t nTs, const std::string& strCmd, int64_t nUntilMs)
{
    auto inserted = m_mapEntries.emplace(strKey, _stEntry());
    _stEntry& entry = inserted.first->second;
    if (inserted.second) {
        ++m_mapPerOperator[OperatorOf(strKey)];
    } else {
        m_setUnfinished.erase(entry.strCmd);
        // The expiry queue holds one place per entry.
        auto range = m_mapExpiry.equal_range(entry.nExpiresMs);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == &inserted.first->first) {
                m_mapExpiry.erase(it);
                break;
            }
        }
    }
    entry.nTs = std::min(nTs, m_nClockMs + m_limits.nWindowMs);
    entry.nUntilMs = nUntilMs;
    entry.nExpiresMs = nUntilMs != 0 ? nUntilMs : entry.nTs + m_limits.nWindowMs;
    entry.strCmd = strCmd;
    m_setUnfinished.insert(strCmd);
    m_mapExpiry.emplace(entry.nExpiresMs, &inserted.first->first);
}

void CHandledStore::Answer(const std::string& strCmd, const std::vector<_stSent>& vecSent)
{
    std::string strWhy;
    if (m_mapAnswers.count(strCmd) == 0 && SentBytes(vecSent) <= m_limits.nMaxAnswerBytes &&
        AppendLine(AnswerLine(strCmd, vecSent), strWhy)) {
        Keep(strCmd, vecSent);
    } else if (m_setUnfinished.count(strCmd) != 0) {
        // Not kept, yet finished: a start must not take it for one the program ended in.
        AppendLine(DoneLine(strCmd), strWhy);
        m_setUnfinished.erase(strCmd);
    }
}

void CHandledStore::Keep(std::string strCmd, std::vector<_stSent> vecSent)
{
    m_setUnfinished.erase(strCmd);
    const size_t nBytes = SentBytes(vecSent);
    if (nBytes > m_limits.nMaxAnswerBytes) {
        return;
    }
    auto inserted = m_mapAnswers.try_emplace(std::move(strCmd), std::move(vecSent));
    if (!inserted.second) {
        return;
    }
    m_nAnswerBytes += nBytes;
    m_queAnswered.push_back(inserted.first->first);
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
        auto it = m_mapEntries.find(*m_mapExpiry.begin()->second);
        if (it != m_mapEntries.end()) {
            auto itAnswer = m_mapAnswers.find(it->second.strCmd);
            if (itAnswer != m_mapAnswers.end()) {
                m_nAnswerBytes -= SentBytes(itAnswer->second);
                m_mapAnswers.erase(itAnswer);
            }
            m_setUnfinished.erase(it->second.strCmd);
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
        bOk = write(TakeLine(it->first, it->second.nTs, Clock(nNowMs), it->second.strCmd, it->second.nUntilMs));
    }
    // Finished, and its answer let go: still not to be taken for one the program ended in.
    for (auto it = m_mapEntries.begin(); bOk && it != m_mapEntries.end(); ++it) {
        const std::string& strCmd = it->second.strCmd;
        if (!strCmd.empty() && m_setUnfinished.count(strCmd) == 0 && m_mapAnswers.count(strCmd) == 0) {
            bOk = write(DoneLine(strCmd));
        }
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
