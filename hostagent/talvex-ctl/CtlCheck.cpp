// talvex-ctl check: one T_MSG_CHECK to the machines of --to, and their answers.
//
// Signed (with an operator key), each machine gets its own envelope with a fresh nonce, and the
// collector prints only the answers pinned machines signed for them: the broker and whoever can
// publish through it are not trusted. Without a key (lab mode) the bare body goes out, as on a
// broker of one's own. The check carries a request id of its own as well; the session is kept
// by the broker while the command runs, so a broker restart in the middle loses no answer, and
// discarded at the end.
#include <set>
#include <string>
#include <vector>

#include "host/orv/StringUtil.h"
#include "hostagent/talvex-ctl/Collector.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/KnownMachines.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/Envelope.h"
#include "hostagent/talvex-host/MqttClient.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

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
        if (!IsEnvelopeName(strId) || strId == "all") {
            Report("--to: \"" + strId + "\" is not a machine id");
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
// before they are in place, and waits for the answers. The exit status when it is known
// before the answers are summed up; -1 otherwise.
int SendAndWait(CMqttClient& client, CCollector& gate, const std::vector<_stOutgoing>& vecOut, bool bSigned,
                const std::vector<std::string>& vecArgs, const _stCtlOptions& options)
{
    if (!client.WaitSubscribed(static_cast<int>(options.dWaitSeconds * 1000))) {
        return -1;
    }
    for (const _stOutgoing& out : vecOut) {
        if (bSigned) {
            gate.Expect(out.strNonce, out.strTo);
        }
        client.Publish(out.strTopic, out.strPayload);
    }
    if (EndsWithoutAnswer(vecArgs)) {
        return FinishStop(client, options);
    }
    gate.Wait(options.dWaitSeconds);
    return -1;
}

}  // namespace

int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.empty() || vecArgs.size() > 4) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (options.strUrl.empty()) {
        Report("check needs the broker: --mqtt URL");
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
    CMqttClient client;
    client.SetReportFirstConnect(false);
    client.SetReportEarlyFailures(false);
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
    strWhy = bStarted ? BrokerUnreachable(options, client) : strWhy;
    if (!strWhy.empty()) {
        Report(strWhy);
        return kExitUsage;
    }
    const int nExit = SendAndWait(client, gate, vecOut, bSigned, vecArgs, options);
    client.Stop(0);
    DiscardSession(endpoint, strClientId, options.settings);
    return nExit >= 0 ? nExit : gate.Finish();
}

}  // namespace talvexctl
