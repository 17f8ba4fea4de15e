// talvex-ctl check: one T_MSG_CHECK to the machines of --to, and their answers.
//
// Signed (with an operator key), each machine gets its own envelope with a fresh nonce, and the
// collector prints only the answers pinned machines signed for them: the broker and whoever can
// publish through it are not trusted. Without a key (lab mode) the bare body goes out, as on a
// broker of one's own. The check carries a request id of its own as well; the session is kept
// by the broker while the command runs, so a broker restart in the middle loses no answer, and
// discarded at the end.
//
// To all, the machines whose presence says they are online are read first, and the run ends
// as soon as each has answered. A check still unanswered is sent again, the very same bytes,
// after each reconnect and at growing intervals: whatever the broker lost on the way there
// arrives, and a host that had it answers with the answer it kept instead of running it again.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/orv/StringUtil.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Collector.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// The machines named by --to; empty for all. False (reported) on a name no envelope can carry.
bool ParseTargets(const std::string& strTo, std::vector<std::string>& vecIds)
{
    if (strTo == "all") {
        return true;
    }
    std::set<std::string> setSeen;
    for (const std::string& strId : orv::CStringUtil::stringSplit(strTo, ",", false)) {
        // The host's own words for an id it would refuse.
        const std::string strProblem = MachineIdProblem(strId);
        if (!strProblem.empty() || strId == "all") {
            Report("--to \"" + strId + "\": " +
                   (strProblem.empty() ? "names every machine of the fleet; give it alone, not in a list" : strProblem));
            return false;
        }
        if (setSeen.insert(strId).second) {
            vecIds.push_back(strId);
        }
    }
    return true;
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

// One message to publish: its topic and payload, and the nonce and command hash its answers
// must carry.
struct _stOutgoing {
    std::string strTopic;
    std::string strPayload;
    std::string strNonce;
    std::string strTo;
    std::string strCmd;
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
        _stOutgoing out{"talvex/" + strTo + "/in/T_MSG_CHECK", strBody, std::string(), strTo, std::string()};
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
            out.strCmd = CommandHash(env);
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

// The answer topics, with pinned keys the machines' key topics, and for all their presence.
std::vector<std::string> TopicsOf(const std::vector<std::string>& vecIds, bool bSigned)
{
    std::vector<std::string> vecTopics;
    for (const std::string& strId : vecIds.empty() ? std::vector<std::string>{"+"} : vecIds) {
        vecTopics.push_back("talvex/" + strId + "/out/+");
        if (bSigned) {
            vecTopics.push_back("talvex/" + strId + "/key");
        }
    }
    if (vecIds.empty()) {
        vecTopics.push_back("talvex/+/status");
    }
    return vecTopics;
}

// What a run waits with: our client, the messages its network thread queued, and how many
// times it connected. The client is last, so that its thread ends before what it fills goes.
struct _stLink {
    CInbox inbox;
    std::atomic<int> nConnects{0};
    std::atomic<bool> bOversizeReported{false};
    std::chrono::steady_clock::time_point deadline;
    CMqttClient client;
};

// The same bytes again to each machine still missing, on its own topic: the one to all as
// well, so that the machines that answered are not asked again.
void SendAgain(_stLink& link, const std::vector<_stOutgoing>& vecOut, CCollector& gate)
{
    const std::vector<std::string> vecMissing = gate.Missing();
    std::map<std::string, const _stOutgoing*> mapByTo;
    for (const _stOutgoing& out : vecOut) {
        mapByTo[out.strTo] = &out;
    }
    for (const std::string& strId : vecMissing) {
        auto it = mapByTo.find(strId);
        it = it != mapByTo.end() ? it : mapByTo.find("all");
        if (it != mapByTo.end()) {
            link.client.Publish("talvex/" + strId + "/in/T_MSG_CHECK", it->second->strPayload);
        }
    }
    gate.SentAgain(vecMissing.size());
}

// Hands what arrives to the collector until every expected machine answered, the wait ran
// out or a stop signal came; sends again after each reconnect and 1, 2, 4... s after sending.
void WaitAnswers(_stLink& link, CCollector& gate, const std::vector<_stOutgoing>& vecOut)
{
    auto interval = std::chrono::seconds(1);
    auto nextSend = std::chrono::steady_clock::now() + interval;
    int nConnectsSeen = link.nConnects;
    std::vector<CInbox::_stMessage> vecBatch;
    while (!StopRequested() && !gate.Done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= link.deadline) {
            return;
        }
        if (now >= nextSend || link.nConnects != nConnectsSeen) {
            if (now >= nextSend) {
                interval *= 2;
                nextSend = now + interval;
            }
            nConnectsSeen = link.nConnects;
            SendAgain(link, vecOut, gate);
        }
        // A signal cannot notify; look at the flag now and then.
        link.inbox.Take(vecBatch, std::min({link.deadline, nextSend, now + std::chrono::milliseconds(100)}));
        for (const CInbox::_stMessage& message : vecBatch) {
            gate.OnMessage(message.strTopic, message.strPayload);
        }
    }
}

// "stop" with VIEW_TYPE empty or "1" ends the agent, which never answers it.
bool EndsWithoutAnswer(const std::vector<std::string>& vecArgs)
{
    return vecArgs[0] == "stop" && (vecArgs.size() < 2 || vecArgs[1].empty() || vecArgs[1] == "1");
}

// Once the broker took the stop, there is nothing more to wait for.
int FinishStop(CMqttClient& client, const _stCtlOptions& options)
{
    if (!client.WaitPublished(static_cast<int>(options.dWaitSeconds * 1000))) {
        Report("the broker did not confirm the stop within the wait");
        return 1;
    }
    Report("stop never answers: sent to " + options.strTo + " without waiting for an answer");
    return 0;
}

// Publishes the check once the broker confirmed the subscriptions, so that no answer can come
// before they are in place, and, to all, once the presence they brought is read; then waits
// for the answers. The exit status when it is known before the answers are summed up; -1
// otherwise.
int SendAndWait(_stLink& link, CCollector& gate, const std::vector<_stOutgoing>& vecOut, bool bSigned,
                const std::vector<std::string>& vecArgs, const _stCtlOptions& options)
{
    const auto waitLeft = link.deadline - std::chrono::steady_clock::now();
    if (!link.client.WaitSubscribed(
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waitLeft).count()))) {
        return -1;
    }
    const bool bStop = EndsWithoutAnswer(vecArgs);
    std::vector<CInbox::_stMessage> vecEarly;
    if (vecOut.size() == 1 && vecOut[0].strTo == "all" && !bStop) {
        CPresence presence;
        GatherPresence(link.inbox, presence, link.deadline, vecEarly);
        gate.ExpectOnline(presence.Online());
    }
    gate.MarkSent();
    for (const _stOutgoing& out : vecOut) {
        if (bSigned) {
            gate.Expect(out.strNonce, out.strCmd, out.strTo);
        }
        link.client.Publish(out.strTopic, out.strPayload);
    }
    if (bStop) {
        return FinishStop(link.client, options);
    }
    for (const CInbox::_stMessage& message : vecEarly) {
        gate.OnMessage(message.strTopic, message.strPayload);
    }
    WaitAnswers(link, gate, vecOut);
    return -1;
}

}  // namespace

int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.empty() || vecArgs.size() > 4) {
        PrintUsage(stderr);
        return kExitUsage;
    }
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
        !MakeOutgoing(vecIds, CheckBody(vecArgs, strCmdIdx), bSigned ? &key : nullptr, strOperator, vecOut)) {
        Report("cannot set up the request");
        return kExitUsage;
    }

    CCollector gate(vecIds, strCmdIdx, bSigned ? &known : nullptr);
    const std::string strClientId = "talvex-ctl-" + strCmdIdx;
    const std::vector<std::string> vecTopics = TopicsOf(vecIds, bSigned);
    _stLink link;
    link.deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(options.dWaitSeconds * 1000));
    link.client.SetReportFirstConnect(false);
    link.client.SetReportEarlyFailures(false);
    // Anyone on the broker may publish on the answer topics: what no answer can be is not kept.
    link.client.SetPayloadLimit(options.settings.nMqttMaxPayloadKb * 1024, [&link](const std::string& strTopic, size_t nBytes) {
        if (!link.bOversizeReported.exchange(true)) {
            Report("dropped a message of " + std::to_string(nBytes) + " bytes on " + strTopic +
                   ", over mqtt_max_payload_kb, and drops any more without saying so");
        }
    });
    const bool bStarted = link.client.Start(
        endpoint, strClientId, true, options.settings,
        [&link](const std::string& strTopic, const std::string& strPayload, bool) {
            link.inbox.Push(strTopic, strPayload);
        },
        [&link, &vecTopics] {
            for (const std::string& strTopic : vecTopics) {
                link.client.Subscribe(strTopic);
            }
            ++link.nConnects;
            link.inbox.Wake();
        },
        strWhy);
    strWhy = bStarted ? BrokerUnreachable(options, link.client) : strWhy;
    if (!strWhy.empty()) {
        Report(strWhy);
        return kExitUsage;
    }
    const int nExit = SendAndWait(link, gate, vecOut, bSigned, vecArgs, options);
    link.client.Stop(0);
    DiscardSession(endpoint, strClientId, options.settings);
    return nExit >= 0 ? nExit : gate.Finish();
}

}  // namespace talvexctl
