// talvex-ctl check: one T_MSG_CHECK to the named machines, or to all, and their answers.
//
// Signed (with an operator key), each machine gets its own envelope with a fresh nonce, and an
// answer is printed only when the machine's pinned key signed it and its "re" is a nonce this
// run sent to that machine or to all. Everything else that arrives on the answer topics is
// counted per machine and named in the summary, never printed: the broker and whoever can
// publish through it are not trusted. Without a key (lab mode) the bare body goes out and
// answers are matched by their cmd_idx alone, as on a broker of one's own.
//
// The session is kept by the broker while the command runs, so a broker restart in the middle
// loses no answer, and discarded at the end.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "hostagent/talvex-ctl/KnownMachines.h"
#include "hostagent/talvex-ctl/Subcommands.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/Envelope.h"
#include "hostagent/talvex-host/MqttClient.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const char kRefusedType[] = "T_MSG_CHECK_REFUSED";

// The machines named by --to; empty for all. False (reported) on a name no topic can carry.
bool ParseTargets(const std::string& strTo, std::vector<std::string>& vecIds)
{
    if (strTo == "all") {
        return true;
    }
    std::set<std::string> setSeen;
    size_t nStart = 0;
    while (nStart <= strTo.size()) {
        size_t nEnd = strTo.find(',', nStart);
        if (nEnd == std::string::npos) {
            nEnd = strTo.size();
        }
        const std::string strId = strTo.substr(nStart, nEnd - nStart);
        if (!IsEnvelopeName(strId) || strId == "all") {
            Report("--to: \"" + strId + "\" is not a machine id");
            return false;
        }
        if (setSeen.insert(strId).second) {
            vecIds.push_back(strId);
        }
        nStart = nEnd + 1;
    }
    return true;
}

// True when the body is a JSON object whose "cmd_idx" is `strCmdIdx`.
bool IsAnswerTo(const std::string& strBody, const std::string& strCmdIdx)
{
    // Anyone on the broker may publish there: the iterative parser keeps a deeply nested body
    // off the network thread's stack.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(strBody.data(), strBody.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return false;
    }
    auto it = doc.FindMember("cmd_idx");
    return it != doc.MemberEnd() && it->value.IsString() &&
           std::string(it->value.GetString(), it->value.GetStringLength()) == strCmdIdx;
}

// Takes "talvex/ID/LEVEL/REST" apart; false for any other topic.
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

// The answers gathered so far, fed by the network thread.
class CAnswerGate {
public:
    // `pKnown` null: lab mode.
    CAnswerGate(const std::vector<std::string>& vecIds, const std::string& strCmdIdx, const CKnownMachines* pKnown)
        : m_setExpected(vecIds.begin(), vecIds.end()), m_strCmdIdx(strCmdIdx), m_pKnown(pKnown),
          m_start(std::chrono::steady_clock::now())
    {
    }

    // Before the command to `strTo` ("all" or a machine) goes out.
    void Expect(const std::string& strNonce, const std::string& strTo)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mapNonces[strNonce] = strTo;
    }

    void OnMessage(const std::string& strTopic, const std::string& strPayload)
    {
        std::string strMachine;
        std::string strRest;
        if (!SplitTopic(strTopic, strMachine, strRest)) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (strRest == "key") {
            OnKey(strMachine, strPayload);
        } else if (strRest.compare(0, 4, "out/") == 0 &&
                   // A broker that missed an acknowledgement delivers again; one look at each.
                   m_setSeen.insert(strTopic + '\n' + strPayload).second) {
            OnAnswer(strMachine, strRest.substr(4), strPayload);
        }
    }

    // Waits until every expected machine answered, the wait ran out or a stop signal came.
    void Wait(double dSeconds)
    {
        const auto deadline = m_start + std::chrono::milliseconds(static_cast<long long>(dSeconds * 1000));
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!StopRequested() && std::chrono::steady_clock::now() < deadline &&
               (m_setExpected.empty() || m_setAnswered.size() < m_setExpected.size())) {
            // A signal cannot notify; look at the flag now and then.
            m_cond.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // Prints the summary; returns the exit status.
    int Finish();

private:
    // A machine's retained public key: one that differs from the pinned key is a machine
    // reinstalled, or someone else speaking for it; either way its answers are not printed.
    void OnKey(const std::string& strMachine, const std::string& strPayload)
    {
        const CEd25519Key* pPinned = m_pKnown != nullptr ? m_pKnown->Find(strMachine) : nullptr;
        CEd25519Key announced;
        std::string strWhy;
        const size_t nEnd = strPayload.find_last_not_of(" \t\r\n");
        if (pPinned == nullptr ||
            !announced.FromPublicBase64(strPayload.substr(0, nEnd == std::string::npos ? 0 : nEnd + 1), strWhy) ||
            announced.PublicBase64() == pPinned->PublicBase64() || !m_setChanged.insert(strMachine).second) {
            return;
        }
        Report("WARNING: THE KEY OF MACHINE " + strMachine + " HAS CHANGED: it announces the key with SHA-256 " +
               announced.Fingerprint() + ", but the key pinned for it is " + pPinned->Fingerprint() +
               ". Its answers are not printed. It may have been reinstalled, or someone else may be speaking "
               "for it: compare with talvex-host --print-machine-key on the machine before pinning the new key "
               "with talvex-ctl trust " + strMachine);
    }

    void OnAnswer(const std::string& strMachine, const std::string& strType, const std::string& strPayload)
    {
        std::string strBody;
        if (!Accept(strMachine, strType, strPayload, strBody)) {
            return;
        }
        std::string strLine = "{";
        AppendTextMember(strLine, "machine", strMachine);
        AppendTextMember(strLine, "type", strType);
        AppendTextMember(strLine, "body", strBody);
        strLine += "}\n";
        fputs(strLine.c_str(), stdout);
        fflush(stdout);
        const bool bRefused = strType == kRefusedType;
        if (bRefused) {
            m_setRefused.insert(strMachine);
        }
        if ((bRefused || strType == "T_MSG_CHECK_RSP") && m_setAnswered.insert(strMachine).second) {
            m_nLastAnswerMs = ElapsedMs();
            m_cond.notify_all();
        }
    }

    // Whether the message is an answer to print, its body in `strBody`. A signed run counts
    // every message it does not print.
    bool Accept(const std::string& strMachine, const std::string& strType, const std::string& strPayload,
                std::string& strBody)
    {
        _stAnswerEnvelope env;
        std::string strWhy;
        const bool bEnvelope = ParseAnswer(strPayload, env, strWhy);
        if (m_pKnown == nullptr) {
            strBody = bEnvelope ? env.strBody : strPayload;
            return IsAnswerTo(strBody, m_strCmdIdx);
        }
        const CEd25519Key* pKey = m_pKnown->Find(strMachine);
        auto itNonce = bEnvelope ? m_mapNonces.find(env.strRe) : m_mapNonces.end();
        if (!bEnvelope || env.strMachine != strMachine || env.strType != strType || pKey == nullptr ||
            m_setChanged.count(strMachine) != 0 || !VerifyAnswer(*pKey, env) || itNonce == m_mapNonces.end() ||
            (itNonce->second != "all" && itNonce->second != strMachine)) {
            ++m_mapFailed[strMachine];
            return false;
        }
        strBody = env.strBody;
        return true;
    }

    long long ElapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count();
    }

    std::set<std::string> m_setExpected;  // empty: all
    std::string m_strCmdIdx;
    const CKnownMachines* m_pKnown;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, std::string> m_mapNonces;  // nonce -> "all" or the machine it went to
    std::set<std::string> m_setSeen;
    std::set<std::string> m_setAnswered;
    std::set<std::string> m_setRefused;
    std::set<std::string> m_setChanged;        // machines whose key is not the pinned one
    std::map<std::string, int> m_mapFailed;    // messages not printed, by the machine of their topic
    long long m_nLastAnswerMs = 0;
};

// "a, b" from a set.
std::string Join(const std::set<std::string>& setNames)
{
    std::string strOut;
    for (const std::string& strName : setNames) {
        strOut += (strOut.empty() ? "" : ",") + strName;
    }
    return strOut;
}

int CAnswerGate::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string strText = std::to_string(m_setAnswered.size());
    if (!m_setExpected.empty()) {
        strText += " of " + std::to_string(m_setExpected.size());
    }
    strText += m_setAnswered.size() == 1 && m_setExpected.empty() ? " machine answered" : " machines answered";
    if (!m_setAnswered.empty()) {
        strText += ", the last after " + std::to_string(m_nLastAnswerMs) + " ms";
    }
    std::set<std::string> setMissing;
    for (const std::string& strId : m_setExpected) {
        if (m_setAnswered.count(strId) == 0) {
            setMissing.insert(strId);
        }
    }
    if (!setMissing.empty()) {
        strText += "; no answer from " + Join(setMissing);
    }
    if (!m_setRefused.empty()) {
        strText += "; refused by " + Join(m_setRefused);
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
    Report(strText);
    // Answers that never reached the output are no answers to whoever runs us.
    if (ferror(stdout) != 0) {
        Report("cannot write the answers to standard output");
        return 1;
    }
    const bool bDone = m_setExpected.empty() ? !m_setAnswered.empty() : setMissing.empty();
    return bDone && m_setRefused.empty() ? 0 : 1;
}

// Digits only: the module passes cmd_idx through unchanged, and a server's own ids are numbers.
bool NewRequestId(std::string& strId)
{
    const std::string strNonce = NewNonce();
    if (strNonce.empty()) {
        return false;
    }
    strId = std::to_string(std::stoull(strNonce.substr(0, 16), nullptr, 16));
    return true;
}

// One message to publish: its topic and payload, and the nonce its answers must carry.
struct _stOutgoing {
    std::string strTopic;
    std::string strPayload;
    std::string strNonce;
    std::string strTo;
};

// The check for each target ("all" when `vecIds` is empty), signed when `pKey` is given.
bool MakeOutgoing(const std::vector<std::string>& vecIds, const std::string& strBody, const CEd25519Key* pKey,
                  const std::string& strOperator, std::vector<_stOutgoing>& vecOut)
{
    std::vector<std::string> vecTo = vecIds;
    if (vecTo.empty()) {
        vecTo.push_back("all");
    }
    for (const std::string& strTo : vecTo) {
        _stOutgoing out{"talvex/" + strTo + "/in/T_MSG_CHECK", strBody, std::string(), strTo};
        if (pKey != nullptr) {
            _stCommandEnvelope env;
            env.strOp = strOperator;
            env.strTo = strTo;
            env.strType = "T_MSG_CHECK";
            env.nTs = UnixMillis();
            env.strNonce = NewNonce();
            env.strBody = strBody;
            std::string strWhy;
            if (!SignCommand(*pKey, env, out.strPayload, strWhy)) {
                Report("cannot sign the command: " + strWhy);
                return false;
            }
            out.strNonce = env.strNonce;
        }
        vecOut.push_back(out);
    }
    return true;
}

// Connects once more under the same id with a clean session, so that the broker forgets the
// one this run kept.
void DiscardSession(const _stMqttEndpoint& endpoint, const std::string& strClientId,
                    const hostagent::_stHostSettings& settings)
{
    CMqttClient client;
    client.SetReportFirstConnect(false);
    std::string strWhy;
    if (client.Start(endpoint, strClientId, false, settings, nullptr, nullptr, strWhy)) {
        client.WaitConnected(2000);
        client.Stop(0);
    }
}

// The answer topics, and with pinned keys the machines' key topics, of the targets.
std::vector<std::string> TopicsOf(const std::vector<std::string>& vecIds, bool bSigned)
{
    std::vector<std::string> vecTopics;
    for (const std::string& strId : vecIds.empty() ? std::vector<std::string>{"+"} : vecIds) {
        vecTopics.push_back("talvex/" + strId + "/out/+");
        if (bSigned) {
            vecTopics.push_back("talvex/" + strId + "/key");
        }
    }
    return vecTopics;
}

}  // namespace

int RunCheck(const _stCtlOptions& options)
{
    _stMqttEndpoint endpoint;
    std::vector<std::string> vecIds;
    std::string strWhy;
    std::string strCmdIdx;
    CEd25519Key key;
    std::string strOperator;
    CKnownMachines known;
    const _enOperatorKey nKey = LoadOperator(options, key, strOperator);
    if (nKey == OPERATOR_UNUSABLE || !ParseTargets(options.strTo, vecIds)) {
        return kExitUsage;
    }
    const bool bSigned = nKey == OPERATOR_LOADED;
    const std::string strKnown = bSigned ? KnownMachinesPath(options) : std::string();
    if (bSigned && (strKnown.empty() || !known.Load(strKnown, strWhy))) {
        Report(strWhy.empty() ? "no known machines file" : strWhy);
        return kExitUsage;
    }
    if (!bSigned) {
        Report("no operator key (--key or operator_key): the check goes unsigned and answers are printed "
               "without verification (lab mode)");
    }
    if (!ParseMqttUrl(options.strUrl, endpoint, strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    std::vector<_stOutgoing> vecOut;
    if (!NewRequestId(strCmdIdx) || !InstallSignalHandlers() ||
        !MakeOutgoing(vecIds, CheckBody(options.vecArgs, strCmdIdx), bSigned ? &key : nullptr, strOperator, vecOut)) {
        Report("cannot set up the request");
        return kExitUsage;
    }

    CAnswerGate gate(vecIds, strCmdIdx, bSigned ? &known : nullptr);
    const std::string strClientId = "talvex-ctl-" + strCmdIdx;
    const std::vector<std::string> vecTopics = TopicsOf(vecIds, bSigned);
    CMqttClient client;
    client.SetReportFirstConnect(false);
    const bool bStarted = client.Start(
        endpoint, strClientId, true, options.settings,
        [&gate](const std::string& strTopic, const std::string& strPayload, bool) {
            gate.OnMessage(strTopic, strPayload);
        },
        [&client, &vecTopics] {
            for (const std::string& strTopic : vecTopics) {
                client.Subscribe(strTopic);
            }
        },
        strWhy);
    if (!bStarted) {
        Report(strWhy);
        return kExitUsage;
    }
    // The check goes out once the broker confirmed the subscriptions, so that no answer can
    // come before they are in place.
    if (client.WaitSubscribed(static_cast<int>(options.dWaitSeconds * 1000))) {
        for (const _stOutgoing& out : vecOut) {
            if (bSigned) {
                gate.Expect(out.strNonce, out.strTo);
            }
            client.Publish(out.strTopic, out.strPayload);
        }
        gate.Wait(options.dWaitSeconds);
    }
    client.Stop(0);
    DiscardSession(endpoint, strClientId, options.settings);
    return gate.Finish();
}

}  // namespace talvexctl
