// The answers to one request.
#include "hostagent/talvex-ctl/Collector.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/Report.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const char kRefusedType[] = "T_MSG_CHECK_REFUSED";
const char kUploadType[] = "UPLOAD";
// Machines named one by one among those whose messages failed verification.
const size_t kMaxFailedMachines = 100;
// Threads that check the signatures of a batch, the collector's own among them.
const unsigned kMaxVerifyThreads = 8;

unsigned VerifyThreads()
{
    return std::max(1u, std::min(kMaxVerifyThreads, std::thread::hardware_concurrency()));
}

// True when the body is a JSON object whose "cmd_idx" is `strCmdIdx`.
bool IsAnswerTo(const std::string& strBody, const std::string& strCmdIdx)
{
    // Anyone on the broker may publish there.
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strBody, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return false;
    }
    auto it = doc.FindMember("cmd_idx");
    return it != doc.MemberEnd() && it->value.IsString() &&
           std::string(it->value.GetString(), it->value.GetStringLength()) == strCmdIdx;
}

// True when the body is an upload's announcement: a JSON object with a "name".
bool IsUploadAnnouncement(const std::string& strBody)
{
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strBody, doc, strWhy) != JSON_PARSED || !doc.IsObject()) {
        return false;
    }
    auto it = doc.FindMember("name");
    return it != doc.MemberEnd() && it->value.IsString();
}

// Takes "talvex/ID/REST" apart; false for any other topic.
bool SplitTopic(const std::string& strTopic, std::string& strMachine, std::string& strRest)
{
    const size_t nSlash = strTopic.find('/', 7);
    if (strTopic.compare(0, 7, "talvex/") != 0 || nSlash == std::string::npos) {
        return false;
    }
    strMachine = strTopic.substr(7, nSlash - 7);
    strRest = strTopic.substr(nSlash + 1);
    return true;
}

// "a,b" from a set.
std::string Join(const std::set<std::string>& setNames)
{
    std::string strOut;
    for (const std::string& strName : setNames) {
        strOut += (strOut.empty() ? "" : ",") + strName;
    }
    return strOut;
}

}  // namespace

CCollector::CCollector(const std::vector<std::string>& vecIds, const std::string& strCmdIdx,
                       const CKnownMachines* pKnown, CAnswerPrinter& printer)
    : m_bAll(vecIds.empty()), m_setExpected(vecIds.begin(), vecIds.end()), m_strCmdIdx(strCmdIdx), m_pKnown(pKnown),
      m_printer(printer), m_start(std::chrono::steady_clock::now()), m_workers(pKnown != nullptr ? VerifyThreads() : 1)
{
}

void CCollector::ExpectOnline(const std::set<std::string>& setOnline)
{
    m_setExpected = setOnline;
}

void CCollector::Expect(const std::string& strNonce, const std::string& strCmd, const std::string& strTo)
{
    m_mapNonces[strNonce] = {strCmd, strTo};
}

void CCollector::Read(const CInbox::_stMessage& message, _stRead& read) const
{
    if (!SplitTopic(message.strTopic, read.strMachine, read.strRest) || read.strRest.compare(0, 4, "out/") != 0 ||
        m_pKnown == nullptr) {
        return;
    }
    std::string strWhy;
    read.bEnvelope = ParseAnswer(message.strPayload, read.env, strWhy);
    const CEd25519Key* pKey = m_pKnown->Find(read.strMachine);
    read.bGenuine = read.bEnvelope && read.env.strMachine == read.strMachine &&
                    read.env.strType == read.strRest.substr(4) && pKey != nullptr && VerifyAnswer(*pKey, read.env);
}

void CCollector::OnMessages(const std::vector<CInbox::_stMessage>& vecBatch)
{
    m_vecRead.assign(vecBatch.size(), _stRead());
    m_workers.ForEach(vecBatch.size(), [&](size_t i) { Read(vecBatch[i], m_vecRead[i]); });
    for (size_t i = 0; i < vecBatch.size(); ++i) {
        const _stRead& read = m_vecRead[i];
        if (read.strRest.compare(0, 4, "out/") == 0) {
            OnAnswer(read.strRest.substr(4), vecBatch[i].strPayload, read);
        }
    }
}

bool CCollector::Done() const
{
    return m_bOutputFailed || (!m_setExpected.empty() && Missing().empty());
}

std::vector<std::string> CCollector::Missing() const
{
    std::vector<std::string> vecMissing;
    for (const std::string& strId : m_setExpected) {
        if (m_setAnswered.count(strId) == 0) {
            vecMissing.push_back(strId);
        }
    }
    return vecMissing;
}

// A machine's retained public key: one that differs from the pinned key is a machine
// reinstalled, or someone else speaking for it. Anyone on the broker may retain a key there,
// so it is shown and nothing more: the pinned key alone still decides which answers are
// printed, until the operator pins another with talvex-ctl trust.
void CCollector::OnAnswer(const std::string& strType, const std::string& strPayload, const _stRead& read)
{
    const std::string& strMachine = read.strMachine;
    std::string strBody;
    std::string strKey;
    // A broker that missed an acknowledgement delivers again, a host asked again sends the
    // answer it kept, and anyone may publish a genuine answer again in other JSON: one look
    // at each answer, whatever its bytes.
    if (!Accept(strType, strPayload, read, strBody, strKey) || !m_setSeen.insert(strKey).second) {
        return;
    }
    // A line at a time, for whoever reads them as they come; the broker waits in our inbox.
    if (!m_printer.Print(strMachine, strType, strBody)) {
        m_bOutputFailed = true;
        return;
    }
    const bool bRefused = strType == kRefusedType;
    if (bRefused) {
        m_setRefused.insert(strMachine);
    }
    if ((bRefused || strType == "T_MSG_CHECK_RSP") && m_setAnswered.insert(strMachine).second) {
        m_nLastAnswerMs = ElapsedMs();
    }
}

// Whether the message is an answer to print, its body in `strBody`. A signed run counts every
// message it does not print.
bool CCollector::Accept(const std::string& strType, const std::string& strPayload, const _stRead& read,
                        std::string& strBody, std::string& strKey)
{
    const std::string& strMachine = read.strMachine;
    if (m_pKnown == nullptr) {
        _stAnswerEnvelope env;
        std::string strWhy;
        const bool bEnvelope = ParseAnswer(strPayload, env, strWhy);
        strBody = bEnvelope ? env.strBody : strPayload;
        strKey = strMachine + '\n' + strType + '\n' + strBody;
        // An announcement carries no cmd_idx: the asked machines' during the run are taken
        // as this run's, as unverified as everything else in lab mode.
        if (strType == kUploadType) {
            return (m_setExpected.empty() || m_setExpected.count(strMachine) != 0) && IsUploadAnnouncement(strBody);
        }
        return IsAnswerTo(strBody, m_strCmdIdx);
    }
    const _stAnswerEnvelope& env = read.env;
    const bool bGenuine = read.bGenuine;
    auto itNonce = bGenuine ? m_mapNonces.find(env.strRe) : m_mapNonces.end();
    // The machine signed it for a request that is not this run's: another operator's check on
    // the same topics, an earlier run's, or a command of someone else's under one of our
    // nonces. Nothing forged, and nothing of ours.
    if (bGenuine && (itNonce == m_mapNonces.end() || itNonce->second.strCmd != env.strCmd)) {
        ++m_nOtherRequests;
        return false;
    }
    if (!bGenuine ||
        // One to all or to a label goes to whoever takes it: the host decides whether it has the label.
        (itNonce->second.strTo != "all" && itNonce->second.strTo.compare(0, 6, "label:") != 0 &&
         itNonce->second.strTo != strMachine)) {
        // By the machine of the topic, which anyone may make up: past a bound, all the others in one.
        ++m_mapFailed[m_mapFailed.size() < kMaxFailedMachines || m_mapFailed.count(strMachine) != 0 ? strMachine
                                                                                                     : "other machines"];
        return false;
    }
    strBody = env.strBody;
    // A command brings one answer of each type, but an upload announcement for each file.
    strKey = strMachine + '\n' + env.strRe + '\n' + env.strCmd + '\n' + strType +
             (strType == kUploadType ? '\n' + strBody : std::string());
    return true;
}

std::string CCollector::Summary() const
{
    std::set<std::string> setUnlisted;
    for (const std::string& strId : m_setAnswered) {
        if (m_setExpected.count(strId) == 0) {
            setUnlisted.insert(strId);
        }
    }
    std::string strText = std::to_string(m_setAnswered.size() - (m_bAll && !m_setExpected.empty() ? setUnlisted.size() : 0));
    if (!m_setExpected.empty()) {
        strText += " of " + std::to_string(m_setExpected.size()) + (m_bAll ? " online" : "");
    }
    strText += m_setAnswered.size() == 1 && m_setExpected.empty() ? " machine answered" : " machines answered";
    if (!m_setAnswered.empty()) {
        strText += ", the last after " + std::to_string(m_nLastAnswerMs) + " ms";
    }
    const std::vector<std::string> vecMissing = Missing();
    if (!vecMissing.empty()) {
        strText += "; no answer from " + Join(std::set<std::string>(vecMissing.begin(), vecMissing.end()));
        std::set<std::string> setSigned;
        for (const std::string& strId : vecMissing) {
            if (m_setSignedOnly.count(strId) != 0) {
                setSigned.insert(strId);
            }
        }
        if (!setSigned.empty()) {
            strText += " (" + Join(setSigned) + (setSigned.size() == 1 ? " requires" : " require") +
                       " signed commands, their presence says, and this check went unsigned: give the operator "
                       "key with --key)";
        } else if (m_pKnown != nullptr) {
            // A host keeps silent to a signature it cannot check, so as to tell nobody which
            // operators it knows.
            strText += " (a host does not answer a command signed by an operator it does not know)";
        }
    }
    if (m_bAll && !m_setExpected.empty() && !setUnlisted.empty()) {
        strText += "; answered without being online: " + Join(setUnlisted);
    }
    if (!m_setRefused.empty()) {
        strText += "; refused by " + Join(m_setRefused);
    }
    if (m_nSentAgain > 0) {
        strText += "; sent again " + std::to_string(m_nSentAgain) + (m_nSentAgain == 1 ? " time" : " times");
    }
    if (m_nOtherRequests > 0) {
        strText += "; " + std::to_string(m_nOtherRequests) +
                   (m_nOtherRequests == 1 ? " answer was to another request" : " answers were to other requests") +
                   " (another run or operator on the same topics), passed over";
    }
    int nFailed = 0;
    std::string strFrom;
    for (const auto& failed : m_mapFailed) {
        nFailed += failed.second;
        strFrom += (strFrom.empty() ? ": " : ", ") + std::to_string(failed.second) + " from " + failed.first;
    }
    if (nFailed > 0) {
        strText += "; " + std::to_string(nFailed) + (nFailed == 1 ? " message" : " messages") +
                   " failed verification" + strFrom;
    }
    return strText;
}

int CCollector::Finish()
{
    // Whoever reads us took what they wanted (`| head -1`): nothing went wrong.
    if (OutputClosed()) {
        return 0;
    }
    Report(Summary());
    // Answers that never reached the output are no answers to whoever runs us.
    if (ferror(stdout) != 0) {
        Report("cannot write the answers to standard output");
        return 1;
    }
    const bool bDone = m_setExpected.empty() ? m_bAll && !m_setAnswered.empty() : Missing().empty();
    return bDone && m_setRefused.empty() ? 0 : 1;
}

long long CCollector::ElapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
}

}  // namespace talvexctl
