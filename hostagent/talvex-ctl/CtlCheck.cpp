// talvex-ctl check: one T_MSG_CHECK to the machines of --to, and their answers.
//
// Signed (with an operator key), each machine gets its own envelope with a fresh nonce, and the
// collector prints only the answers pinned machines signed for them: the broker and whoever can
// publish through it are not trusted. Without a key (lab mode) the bare body goes out, as on a
// broker of one's own. The check carries a request id of its own as well; the session is kept
// by the broker while the command runs, and discarded at the end.
//
// Answers are read at QoS 0 while the run knows every machine it waits for: a broker hands
// them over as they come rather than through the queue it keeps for the client, which a
// fleet's answers to one check overflow (Mosquitto's default holds 1,000 and drops the rest).
// An answer lost with a connection is asked for again as any missing one is, below.
//
// The machines' presence is read first (at QoS 0, never queued by the broker, and checked
// against the broker's count of retained messages where it gives one), or, with the fleet
// service's database (--db, fleetd_db), taken from what the service stored, which a broker
// that keeps retained messages per node cannot give: to all, a label or a pattern, the
// machines it names online are those waited for, and the run ends as soon as each has
// answered; a machine named that is neither online nor pinned is named at once instead of
// waited for. A service whose view is older than kServiceCurrentMaxAgeMs makes the run end
// with 1, as a read of presence cut short does. A check still unanswered is sent again, the
// very same bytes, after each reconnect and at growing intervals: whatever the broker lost on
// the way there arrives, and a host that had it answers with the answer it kept instead of
// running it again.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostagent/fleetlib/CommandNames.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Collector.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/CtlDb.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"
#include "hostagent/talvex-ctl/Targets.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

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

// The check for each target (`strFleetTo`, "all" or "label:NAME", when `vecIds` is empty),
// signed when `pKey` is given, with an exp `nValidMs` after now when that is not 0.
bool MakeOutgoing(const std::vector<std::string>& vecIds, const std::string& strFleetTo, const std::string& strBody,
                  const CEd25519Key* pKey, const std::string& strOperator, int64_t nValidMs,
                  std::vector<_stOutgoing>& vecOut)
{
    std::vector<std::string> vecTo = vecIds;
    if (vecTo.empty()) {
        vecTo.push_back(strFleetTo);
    }
    for (const std::string& strTo : vecTo) {
        // One to a label goes out once, on the fleet-wide topic, for the labelled hosts to take.
        const std::string strTopicTo = strTo.compare(0, 6, "label:") == 0 ? "all" : strTo;
        _stOutgoing out{"talvex/" + strTopicTo + "/in/T_MSG_CHECK", strBody, std::string(), strTo, std::string()};
        if (pKey != nullptr) {
            _stCommandEnvelope env;
            std::string strWhy;
            if (!MakeCommand(*pKey, strOperator, strTo, "T_MSG_CHECK", strBody, nValidMs, env, out.strPayload, strWhy)) {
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
void DiscardSession(const std::vector<_stMqttEndpoint>& vecBrokers, const std::string& strClientId,
                    const hostagent::_stHostSettings& settings)
{
    CMqttClient client;
    client.SetReportFirstConnect(false);
    // A node of the list that is down says nothing the run has not said already.
    client.SetReportEarlyFailures(false);
    std::string strWhy;
    if (client.Start(vecBrokers, strClientId, false, settings, nullptr, nullptr, strWhy)) {
        client.WaitConnected(2000);
        client.Stop(0);
    }
}

// A topic to read, at its own QoS or (kAnswerQos) at the one the run reads answers at.
const int kAnswerQos = -1;

// The answer topics and, unless presence comes from the fleet service's database (`bPresence`
// false), the presence (QoS 0: retained, it comes all at once, more than a broker queues for a
// client) of the machines named, or of all for all, a label or a pattern (`vecIds` empty),
// with the broker's count of retained messages to tell a read that missed some. Never the
// keys: the pinned ones are in the known machines file. A check's answer and refusal come at
// the run's answer QoS; upload announcements always at QoS 1, as nothing asks for one again
// that the broker lost.
std::vector<std::pair<std::string, int>> TopicsOf(const std::vector<std::string>& vecIds, bool bPresence)
{
    std::vector<std::pair<std::string, int>> vecTopics;
    for (const std::string& strId : vecIds.empty() ? std::vector<std::string>{"+"} : vecIds) {
        vecTopics.emplace_back("talvex/" + strId + "/out/T_MSG_CHECK_RSP", kAnswerQos);
        vecTopics.emplace_back("talvex/" + strId + "/out/T_MSG_CHECK_REFUSED", kAnswerQos);
        vecTopics.emplace_back("talvex/" + strId + "/out/UPLOAD", 1);
        if (bPresence) {
            vecTopics.emplace_back("talvex/" + strId + "/status", 0);
        }
    }
    if (vecIds.empty() && bPresence) {
        vecTopics.emplace_back(kRetainedCountTopic, 0);
    }
    return vecTopics;
}

// With pinned keys: warns once of each machine whose presence is signed by another key than
// the pinned one, and names those whose presence is not signed at all (or not validly), which
// anyone may have written.
void CheckPresenceKeys(const CPresence& presence, const CKnownMachines& known)
{
    std::vector<std::string> vecUnverified;
    for (const auto& machine : presence.Machines()) {
        const CEd25519Key* pPinned = known.Find(machine.first);
        if (pPinned == nullptr) {
            continue;
        }
        if (machine.second.enSignature != PRESENCE_SIGNED) {
            vecUnverified.push_back(machine.first);
        } else if (machine.second.strKey != pPinned->PublicBase64()) {
            Report("WARNING: THE KEY OF MACHINE " + machine.first + " HAS CHANGED: its presence is signed by the key "
                   "with SHA-256 " + machine.second.strFingerprint + ", but the key pinned for it is " +
                   pPinned->Fingerprint() +
                   ". Only answers signed by the pinned key are printed. It may have been reinstalled, or someone "
                   "else may be speaking for it: compare with talvex-host --print-machine-key on the machine before "
                   "pinning the new key with talvex-ctl trust " + machine.first);
        }
    }
    if (!vecUnverified.empty()) {
        std::string strIds;
        for (size_t i = 0; i < vecUnverified.size() && i < 5; ++i) {
            strIds += (i == 0 ? "" : ", ") + vecUnverified[i];
        }
        Report("the presence of " + std::to_string(vecUnverified.size()) + " pinned machine(s) is unverified (" +
               strIds + (vecUnverified.size() > 5 ? ", ..." : "") +
               "): not signed by the machine, so its state is what anyone may have written");
    }
}

// What a run waits with: our client, the messages its network thread queued, and how many
// times it connected. The client is last, so that its thread ends before what it fills goes.
struct _stLink {
    CInbox inbox;
    std::atomic<int> nConnects{0};
    // The QoS of a check's answers. 0 while the run knows every machine it waits for: a broker
    // hands QoS 0 to a connected client as it comes instead of through the queue it keeps for
    // the client (Mosquitto's default of 1,000 drops the rest of a fleet's answers at QoS 1),
    // and what a lost connection loses of it comes from the machines still missing, asked again.
    // 1 where the run cannot name whom it waits for, so cannot ask them again.
    std::atomic<int> nAnswerQos{0};
    std::atomic<bool> bOversizeReported{false};
    std::chrono::steady_clock::time_point deadline;
    CMqttClient client;
};

// The milliseconds until `deadline`, 0 once it passed.
int MsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// The same bytes again to each machine still missing, on its own topic: the one to all or to
// a label as well, so that the machines that answered are not asked again.
void SendAgain(_stLink& link, const std::vector<_stOutgoing>& vecOut, CCollector& gate)
{
    const std::vector<std::string> vecMissing = gate.Missing();
    std::map<std::string, const _stOutgoing*> mapByTo;
    for (const _stOutgoing& out : vecOut) {
        mapByTo[out.strTo] = &out;
    }
    for (const std::string& strId : vecMissing) {
        auto it = mapByTo.find(strId);
        // The one to all or to a label: a host with it takes it on its own topic too.
        const _stOutgoing* pOut = it != mapByTo.end() ? it->second : vecOut.size() == 1 ? &vecOut[0] : nullptr;
        if (pOut != nullptr) {
            link.client.Publish("talvex/" + strId + "/in/T_MSG_CHECK", pOut->strPayload);
        }
    }
    gate.SentAgain(vecMissing.size());
}

// Hands what arrives to the collector until every expected machine answered, the wait ran
// out or a stop signal came; sends again after each reconnect and 1, 2, 4... s after sending.
void WaitAnswers(_stLink& link, CCollector& gate, const std::vector<_stOutgoing>& vecOut, CProgress& progress)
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
        gate.OnMessages(vecBatch);
        if (progress.Enabled()) {
            progress.Update(gate.Answered(), gate.Expected(), gate.Missing(), gate.Sent());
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

// The machines of a dry run, and why each pinned one is passed by; 0, or 1 when it would go
// to none.
int PrintDryRun(const _stTargets& targets, const _stCtlOptions& options)
{
    const _enFormat enFormat = OutputFormat(options);
    std::vector<std::vector<std::string>> vecRows{{"MACHINE", "SEND", "WHY NOT"}};
    std::string strOut;
    std::set<std::string> setTargets(targets.vecIds.begin(), targets.vecIds.end());
    setTargets.insert(targets.setExpected.begin(), targets.setExpected.end());
    for (const std::string& strId : setTargets) {
        if (enFormat == FORMAT_JSON) {
            strOut += "{\"machine\": \"" + strId + "\", \"send\": true}\n";
        } else if (enFormat == FORMAT_TEXT) {
            strOut += strId + "\n";
        }
        vecRows.push_back({strId, "yes", ""});
    }
    for (const auto& notSent : targets.vecNotSent) {
        if (enFormat == FORMAT_JSON) {
            std::string strLine = "{";
            AppendTextMember(strLine, "machine", notSent.first);
            strLine += ", \"send\": false";
            AppendTextMember(strLine, "why", notSent.second);
            strOut += strLine + "}\n";
        } else if (enFormat == FORMAT_TEXT) {
            Report(notSent.first + ": not sent: " + notSent.second);
        }
        vecRows.push_back({notSent.first, "no", notSent.second});
    }
    if (enFormat == FORMAT_TABLE) {
        strOut = AlignedTable(vecRows);
    }
    if (!WriteOut(strOut) && !OutputClosed()) {
        Report("cannot write the machines to standard output");
        return 1;
    }
    if (!targets.strFleetTo.empty() && targets.setExpected.empty()) {
        Report("no machine online to wait for; sent to " + targets.strFleetTo + ", any that takes it would run it");
    }
    return setTargets.empty() && targets.strFleetTo != "all" ? 1 : 0;
}

// Reads the presence the subscriptions brought, once the broker confirmed them: of the named
// machines until each was heard of, else until it is quiet. A read that a lost connection cut
// short is read again once the broker confirmed the subscriptions anew, as the retained
// presence comes again then: a machine missed in the gap must not pass for one offline. False
// when the broker did not confirm them within the wait. `strDoubt`: why a read of the whole
// fleet may have missed machines (the wait ran out during it, the broker's count).
bool ReadPresence(_stLink& link, const _stTargetRequest& request, CPresence& presence,
                  std::vector<CInbox::_stMessage>& vecEarly, std::string& strDoubt)
{
    const std::vector<std::string> vecIds = request.PlainIds();
    for (;;) {
        if (!link.client.WaitSubscribed(MsLeft(link.deadline))) {
            return false;
        }
        const unsigned long nConnects = link.client.Connects();
        const bool bWhole = GatherPresence(link.inbox, presence, link.deadline, vecEarly,
                                           std::set<std::string>(vecIds.begin(), vecIds.end()));
        if (link.client.Connects() == nConnects && link.client.IsConnected()) {
            // Named machines not heard of are named as such; only a read of the fleet can miss
            // machines nobody named.
            if (vecIds.empty()) {
                strDoubt = !bWhole ? std::string("the read of presence was cut short")
                                   : CountFleet(link.client, link.inbox, presence, link.deadline, vecEarly);
            }
            return true;
        }
    }
}

// For a run that cannot name every machine it waits for (to all with no presence read, or
// a read that may have missed some): an answer lost on the way could not be asked for again,
// so answers are read at QoS 1, through the queue the broker keeps for us, from before the
// check goes out. False when the broker did not confirm it within the wait.
bool ReadAnswersQueued(_stLink& link, const std::vector<std::pair<std::string, int>>& vecTopics)
{
    // Before subscribing, so that a reconnect meanwhile subscribes at 1 as well.
    link.nAnswerQos = 1;
    for (const auto& topic : vecTopics) {
        if (topic.second == kAnswerQos) {
            link.client.Subscribe(topic.first, 1);
        }
    }
    return link.client.WaitSubscribed(MsLeft(link.deadline));
}

// Publishes the check, hands over what came before it and waits for the answers. The exit
// status when it is known before the answers are summed up; -1 otherwise.
int SendAndWait(_stLink& link, CCollector& gate, const std::vector<_stOutgoing>& vecOut, bool bSigned,
                const std::vector<std::string>& vecArgs, const _stCtlOptions& options,
                const std::vector<CInbox::_stMessage>& vecEarly, CProgress& progress)
{
    gate.MarkSent();
    for (const _stOutgoing& out : vecOut) {
        if (bSigned) {
            gate.Expect(out.strNonce, out.strCmd, out.strTo);
        }
        link.client.Publish(out.strTopic, out.strPayload);
    }
    if (EndsWithoutAnswer(vecArgs)) {
        return FinishStop(link.client, options);
    }
    gate.OnMessages(vecEarly);
    WaitAnswers(link, gate, vecOut, progress);
    return -1;
}

// The machines presence says take signed commands only.
std::set<std::string> SignedOnly(const CPresence& presence)
{
    std::set<std::string> setIds;
    for (const auto& machine : presence.Machines()) {
        if (machine.second.nUnsigned == 0) {
            setIds.insert(machine.first);
        }
    }
    return setIds;
}

size_t LongestId(const std::set<std::string>& setIds)
{
    size_t nLongest = 0;
    for (const std::string& strId : setIds) {
        nLongest = std::max(nLongest, strId.size());
    }
    return nLongest;
}

}  // namespace

int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.empty() || vecArgs.size() > 4) {
        Report(vecArgs.empty() ? "check needs a command: check COMMAND [VIEW_TYPE [VIEW_OBJECT [VIEW_PARAM]]]"
                               : "check takes at most 4 arguments (COMMAND VIEW_TYPE VIEW_OBJECT VIEW_PARAM), not " +
                                     std::to_string(vecArgs.size()));
        return kExitUsage;
    }
    if (!IsCommandName(vecArgs[0])) {
        Report("check: unknown command \"" + vecArgs[0] + "\" (talvex-host --help lists the commands)");
        return kExitUsage;
    }
    if (options.enFormat == FORMAT_CSV) {
        Report("check prints json, table or text; csv is for hunt results, hunt list and machines");
        return kExitUsage;
    }
    std::vector<_stMqttEndpoint> vecBrokers;
    _stTargetRequest request;
    std::string strWhy;
    std::string strCmdIdx;
    CEd25519Key key;
    std::string strOperator;
    CKnownMachines known;
    const _enOperatorKey nKey = options.bDryRun ? OPERATOR_NO_KEY : LoadOperator(options, key, strOperator);
    if (nKey == OPERATOR_UNUSABLE || !ParseTargetRequest(options.strTo, request)) {
        return kExitUsage;
    }
    const bool bSigned = nKey == OPERATOR_LOADED;
    if (options.nExpiresMs != 0 && !bSigned && !options.bDryRun) {
        Report("--expires needs a signed command: an unsigned one carries no expiry (give an operator key)");
        return kExitUsage;
    }
    // Unsigned, the pinned machines only tell which named machines are known.
    const std::string strKnown = KnownMachinesPath(options);
    if ((bSigned || options.bDryRun) && (strKnown.empty() || !known.Load(strKnown, strWhy))) {
        Report(strWhy.empty() ? "no known machines file" : strWhy);
        return kExitUsage;
    }
    if (!bSigned && !options.bDryRun && !strKnown.empty() && !known.Load(strKnown, strWhy)) {
        known = CKnownMachines();
    }
    if (!bSigned && !options.bDryRun) {
        Report(std::string("sending unsigned: ") +
               (options.bUnsigned ? "--unsigned" : "no operator key (--key, operator_key or ~/.config/talvex/operator.key)") +
               "; hosts that require signed commands will not answer, and answers are printed without verification "
               "(lab mode)");
    }
    if (!ParseMqttUrls(options.strUrl, vecBrokers, strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    if (!NewRequestId(strCmdIdx) || !InstallSignalHandlers()) {
        Report("cannot set up the request");
        return kExitUsage;
    }

    // With the fleet service's database, its presence says whom to wait for: on a broker that
    // hands no retained message to a wildcard subscription it is the only fleet-wide one.
    const bool bServicePresence = !options.strDb.empty();
    CPresence presence;
    std::string strServiceDoubt;
    if (bServicePresence && !ReadServicePresence(options, known, presence, strServiceDoubt)) {
        return kExitUsage;
    }
    const std::string strClientId = "talvex-ctl-" + strCmdIdx;
    const std::vector<std::pair<std::string, int>> vecTopics = TopicsOf(request.PlainIds(), !bServicePresence);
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
        vecBrokers, strClientId, true, options.settings,
        [&link](const std::string& strTopic, const std::string& strPayload, bool) {
            link.inbox.Push(strTopic, strPayload);
        },
        [&link, &vecTopics] {
            for (const auto& topic : vecTopics) {
                link.client.Subscribe(topic.first, topic.second == kAnswerQos ? link.nAnswerQos.load() : topic.second);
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
    std::vector<CInbox::_stMessage> vecEarly;
    int nExit = 1;
    std::string strDoubt;
    if (bServicePresence ? !link.client.WaitSubscribed(MsLeft(link.deadline))
                         : !ReadPresence(link, request, presence, vecEarly, strDoubt)) {
        Report("the broker did not confirm the subscriptions within the wait; nothing sent");
    } else {
        if (bServicePresence) {
            // Only a read of the fleet relies on the service's view; named machines are named.
            strDoubt = request.PlainIds().empty() ? strServiceDoubt : std::string();
        } else if (bSigned) {
            CheckPresenceKeys(presence, known);
        }
        const _stTargets targets = ResolveTargets(request, presence, known, options.bWaitOffline, !bSigned);
        for (const auto& notSent : targets.vecNotSent) {
            if (!options.bDryRun &&
                std::find(targets.vecUnknown.begin(), targets.vecUnknown.end(), notSent.first) != targets.vecUnknown.end()) {
                Report(notSent.first + ": " + notSent.second + "; not sent (--wait-offline sends it and waits)");
            }
        }
        std::vector<_stOutgoing> vecOut;
        CAnswerPrinter printer(OutputFormat(options), LongestId(targets.setExpected));
        CProgress progress;
        printer.SetProgress(&progress);
        CCollector gate(targets.vecIds, strCmdIdx, bSigned ? &known : nullptr, printer);
        if (options.bDryRun) {
            nExit = PrintDryRun(targets, options);
        } else if (targets.strFleetTo != "all" && targets.vecIds.empty() && targets.setExpected.empty()) {
            Report(!request.strFleetTo.empty() ? "no machine online has the " + request.strFleetTo
                   : request.vecItems.size() == targets.vecUnknown.size() ? std::string("no machine to send to")
                                                                        : "--to " + options.strTo + " matches no machine online");
            nExit = 1;
        } else if (!MakeOutgoing(targets.vecIds, targets.strFleetTo, CheckBody(vecArgs, strCmdIdx),
                                 bSigned ? &key : nullptr, strOperator, options.nExpiresMs, vecOut)) {
            nExit = kExitUsage;
        } else {
            if (!targets.strFleetTo.empty()) {
                gate.ExpectOnline(targets.setExpected);
            }
            if (!bSigned) {
                gate.SetSignedOnly(SignedOnly(presence));
            }
            if ((gate.Expected() == 0 || !strDoubt.empty()) && !ReadAnswersQueued(link, vecTopics)) {
                Report("the broker did not confirm the subscriptions within the wait; nothing sent");
                nExit = 1;
            } else {
                nExit = SendAndWait(link, gate, vecOut, bSigned, vecArgs, options, vecEarly, progress);
                progress.Clear();
                nExit = nExit >= 0 ? nExit : gate.Finish();
            }
        }
        if (!targets.vecUnknown.empty() && nExit == 0 && !options.bDryRun) {
            nExit = 1;
        }
        // Machines the read missed were neither waited for nor named: no run may pass for
        // complete then.
        if (!strDoubt.empty()) {
            Report(strDoubt + "; machines it missed were not waited for");
            nExit = nExit == 0 ? 1 : nExit;
        }
    }
    link.client.Stop(0);
    DiscardSession(vecBrokers, strClientId, options.settings);
    return nExit;
}

}  // namespace talvexctl
