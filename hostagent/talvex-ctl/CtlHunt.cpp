// talvex-ctl hunt: a check the fleet service relays to every machine it targets as each comes
// online, until it expires, with the answers kept in the service's database.
//
// start and stop speak to the service through the broker (docs/fleetd.md): the hunt is the
// operator's own signed v2 envelope, which the service stores and relays unchanged and each
// host verifies again, so the service can withhold or delay a hunt but never make one; a stop
// is signed too, since the service takes it only from an operator it knows. Both wait for the
// service's reply. list, status and results read the database (CtlHuntRead.cpp), never the
// broker, so what they show does not depend on who was listening when the answers came.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/CommandNames.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/ServiceRequest.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/CtlDb.h"
#include "hostagent/talvex-ctl/CtlHunt.h"
#include "hostagent/talvex-ctl/CtlOutput.h"
#include "hostagent/talvex-ctl/Presence.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const size_t kMaxReplyBytes = 64 * 1024;

// "--wait N s" for the message of a service that kept silent.
std::string WaitText(const _stCtlOptions& options)
{
    char szSeconds[32];
    snprintf(szSeconds, sizeof(szSeconds), "%g", options.dWaitSeconds);
    return std::string(szSeconds) + " s";
}

// What a request to the service is and what is said of it.
struct _stRequest {
    std::string strTopic;
    std::string strPayload;
    std::string strReplyTopic;  // subscribed to before the request goes out
    std::string strHunt;        // the hunt the reply must name
    std::string strTaken;       // the state that says the service took it ("accepted", "stopped")
    std::string strRefused;     // "the fleet service refused ...", before the reason
    std::string strSilent;      // what to do when no reply came
};

// Publishes the request and waits, within --wait, for the service's word on it. A reconnect
// sends the request again: the service takes the same request twice as once. 0 once the
// service took it; 1 (reported) when it refused or did not reply; 2 when the broker cannot be
// reached.
int AskService(const _stCtlOptions& options, const _stRequest& request)
{
    std::vector<_stMqttEndpoint> vecBrokers;
    std::string strWhy;
    if (!ParseMqttUrls(options.strUrl, vecBrokers, strWhy) || !InstallSignalHandlers()) {
        Report(strWhy.empty() ? "cannot set up the request" : strWhy);
        return kExitUsage;
    }
    CInbox inbox;
    CMqttClient client;
    client.SetReportFirstConnect(false);
    client.SetReportEarlyFailures(false);
    // Anyone on the broker may publish on the reply topic: what no reply can be is not kept.
    client.SetPayloadLimit(kMaxReplyBytes, [](const std::string&, size_t) {});
    if (!client.Start(
            vecBrokers, "talvex-ctl-" + NewNonce(), false, options.settings,
            [&inbox](const std::string& strMsgTopic, const std::string& strMsg, bool) { inbox.Push(strMsgTopic, strMsg); },
            [&client, &request, &inbox] {
                client.Subscribe(request.strReplyTopic);
                inbox.Wake();
            },
            strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    strWhy = BrokerUnreachable(options, client);
    if (!strWhy.empty()) {
        client.Stop(0);
        Report(strWhy);
        return kExitUsage;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(options.dWaitSeconds * 1000));
    unsigned long nSentOnConnect = 0;
    const _stHuntState* pWord = nullptr;
    _stHuntState state;
    std::vector<CInbox::_stMessage> vecBatch;
    while (pWord == nullptr && !StopRequested() && std::chrono::steady_clock::now() < deadline) {
        const unsigned long nConnects = client.Connects();
        if (nConnects != nSentOnConnect && client.WaitSubscribed(0)) {
            nSentOnConnect = nConnects;
            client.Publish(request.strTopic, request.strPayload);
        }
        inbox.Take(vecBatch, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        for (size_t i = 0; i < vecBatch.size() && pWord == nullptr; ++i) {
            if (vecBatch[i].strTopic == request.strReplyTopic && ParseHuntState(vecBatch[i].strPayload, state, strWhy) &&
                state.strHunt == request.strHunt && (state.strState == request.strTaken || state.strState == "refused")) {
                pWord = &state;
            }
        }
    }
    client.Stop(0);
    if (pWord == nullptr) {
        Report("no reply from the fleet service within " + WaitText(options) + " (is talvex-fleetd running on " +
               options.strUrl + "?); " + request.strSilent);
        return 1;
    }
    if (pWord->strState == "refused") {
        Report(request.strRefused + ": " + TerminalSafe(pWord->strText));
        return 1;
    }
    return 0;
}

// After the service said it took the hunt: whether the database given shows it (the reply is
// not signed). True when it does or no database is named.
bool HuntStored(const _stCtlOptions& options, const std::string& strHunt)
{
    if (options.strDb.empty()) {
        return true;
    }
    std::unique_ptr<talvexfleetd::IFleetDb> db;
    talvexfleetd::_stHuntRow row;
    bool bFound = false;
    std::string strWhy;
    if (!OpenServiceDb(options, "hunt start", db) || !db->FindHunt(strHunt, row, bFound, strWhy) || !bFound) {
        Report("the service said it took hunt " + strHunt + ", yet " + options.strDb + " does not hold it" +
               (strWhy.empty() ? std::string() : ": " + strWhy) +
               " (is this the database of the service on this broker?)");
        return false;
    }
    return true;
}

// The operator's key and name for `strWord`, which signs, and the broker it goes through;
// false, reported, when either is missing or unusable.
bool SigningOperator(const _stCtlOptions& options, const std::string& strWord, CEd25519Key& key, std::string& strName)
{
    const _enOperatorKey enKey = options.bUnsigned ? OPERATOR_NO_KEY : LoadOperator(options, key, strName);
    if (enKey == OPERATOR_NO_KEY) {
        Report(strWord + " is signed with the operator's key: --key FILE, operator_key, or "
               "~/.config/talvex/operator.key (talvex-ctl keygen makes one)");
    }
    return enKey == OPERATOR_LOADED && !BrokerMissing(options, strWord);
}

int HuntStart(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.empty() || vecArgs[0] != "check" || vecArgs.size() < 2 || vecArgs.size() > 5) {
        Report("hunt start takes check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]");
        return kExitUsage;
    }
    const std::vector<std::string> vecCheck(vecArgs.begin() + 1, vecArgs.end());
    if (!IsCommandName(vecCheck[0])) {
        Report("hunt start: unknown command \"" + vecCheck[0] + "\" (talvex-host --help lists the commands)");
        return kExitUsage;
    }
    const std::string& strTo = options.strTo;
    if (strTo != "all" && !(strTo.compare(0, 6, "label:") == 0 && IsMachineId(strTo.substr(6)))) {
        Report("a hunt goes to all or to label:NAME (a label is written like a machine id), not \"" + strTo +
               "\": it reaches machines as they come online, by what they are");
        return kExitUsage;
    }
    CEd25519Key key;
    std::string strOperator;
    if (!SigningOperator(options, "hunt start", key, strOperator)) {
        return kExitUsage;
    }
    const int64_t nValidMs = options.nExpiresMs == 0 ? kMaxHuntValidMs : options.nExpiresMs;
    if (nValidMs > kMaxHuntValidMs) {
        Report("--expires: a hunt is valid at most 7d (604800 s): hosts refuse a command valid longer than their "
               "command_max_valid_s, 604800 s by default");
        return kExitUsage;
    }
    // The hunt's nonce is its id; the check's own id is digits, as a server's are.
    const std::string strIdSource = NewNonce();
    _stCommandEnvelope env;
    std::string strPayload;
    std::string strWhy;
    if (strIdSource.empty() ||
        !MakeCommand(key, strOperator, strTo, "T_MSG_CHECK",
                     CheckBody(vecCheck, std::to_string(std::stoull(strIdSource.substr(0, 16), nullptr, 16))), nValidMs,
                     env, strPayload, strWhy)) {
        Report("cannot sign the hunt: " + (strWhy.empty() ? std::string("no random nonce") : strWhy));
        return kExitUsage;
    }
    const int nAsked = AskService(options, {kHuntsTopic, strPayload, HuntStateTopic(env.strNonce), env.strNonce,
                                            "accepted", "the fleet service refused the hunt",
                                            "hunt " + env.strNonce + " may still be taken: hunt status " + env.strNonce +
                                                " tells"});
    if (nAsked != 0 || !HuntStored(options, env.strNonce)) {
        return nAsked != 0 ? nAsked : 1;
    }
    if (!WriteOut(env.strNonce + "\n") && !OutputClosed()) {
        Report("cannot write the hunt's id to standard output");
        return 1;
    }
    Report("hunt " + env.strNonce + " taken by the fleet service: " + vecCheck[0] + " to " + strTo + ", until " +
           IsoTimeUtc(env.nExp));
    return 0;
}

int HuntStop(const _stCtlOptions& options, const std::string& strHunt)
{
    CEd25519Key key;
    _stHuntStop stop;
    if (!SigningOperator(options, "hunt stop", key, stop.strOp)) {
        return kExitUsage;
    }
    stop.strHunt = strHunt;
    stop.nTs = UnixMillis();
    stop.strNonce = NewNonce();
    std::string strPayload;
    std::string strWhy;
    if (!SignHuntStop(key, stop, strPayload, strWhy)) {
        Report("cannot sign the stop: " + strWhy);
        return kExitUsage;
    }
    const int nAsked = AskService(options, {kHuntStopTopic, strPayload, HuntStopReplyTopic(stop.strNonce), strHunt,
                                            "stopped", "the fleet service refused to stop hunt " + strHunt,
                                            "hunt status " + strHunt + " tells whether it stopped"});
    if (nAsked != 0) {
        return nAsked;
    }
    Report("hunt " + strHunt + " stopped: the fleet service relays it to no machine any more; a machine that has "
           "it queued may still run it until it expires, and its answer is kept");
    return 0;
}

}  // namespace

bool HuntIdArgument(const std::string& strWord, const std::vector<std::string>& vecArgs, std::string& strHunt)
{
    if (vecArgs.size() != 1) {
        Report("hunt " + strWord + " takes one hunt id (hunt list shows them)");
        return false;
    }
    if (!IsNonce(vecArgs[0])) {
        Report("a hunt id is 32 lowercase hex digits, as hunt start and hunt list print it, not \"" +
               TerminalSafe(vecArgs[0]) + "\"");
        return false;
    }
    strHunt = vecArgs[0];
    return true;
}

int RunHunt(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    const std::string strWord = vecArgs.empty() ? std::string() : vecArgs[0];
    std::vector<std::string> vecRest(vecArgs.begin() + (vecArgs.empty() ? 0 : 1), vecArgs.end());
    const auto itWatch = std::find(vecRest.begin(), vecRest.end(), "--watch");
    const bool bWatch = itWatch != vecRest.end();
    if (bWatch) {
        vecRest.erase(itWatch);
    }
    if (bWatch && strWord != "status") {
        Report("--watch is for hunt status");
        return kExitUsage;
    }
    std::string strHunt;
    if (strWord == "start") {
        return HuntStart(options, vecRest);
    }
    if (strWord == "list") {
        if (!vecRest.empty()) {
            Report("hunt list takes no arguments");
            return kExitUsage;
        }
        return HuntList(options);
    }
    if (strWord == "status") {
        return HuntIdArgument(strWord, vecRest, strHunt) ? HuntStatus(options, strHunt, bWatch) : kExitUsage;
    }
    if (strWord == "results") {
        return HuntIdArgument(strWord, vecRest, strHunt) ? HuntResults(options, strHunt) : kExitUsage;
    }
    if (strWord == "stop") {
        return HuntIdArgument(strWord, vecRest, strHunt) ? HuntStop(options, strHunt) : kExitUsage;
    }
    Report(strWord.empty() ? std::string("hunt needs start, list, status ID, results ID or stop ID")
                           : "hunt: unknown word \"" + TerminalSafe(strWord) +
                                 "\"; it takes start, list, status ID, results ID or stop ID");
    PrintUsage(stderr);
    return kExitUsage;
}

}  // namespace talvexctl
