// talvex-ctl machines: the fleet as its machines' retained presence describes it, one line per
// machine sorted by id: id, state, since (UTC), version, key fingerprint, and whether that
// fingerprint is the one pinned for it. Presence is what the machines (or anyone who can
// publish on their status topics) say; the pinned column is what makes it worth reading.
#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// "pinned" when the announced fingerprint is the pinned key's, "DIFFERS" when it is not,
// "unpinned" without a key pinned for the machine, "-" without a fingerprint.
std::string PinnedState(const CKnownMachines& known, const std::string& strId, const _stPresence& presence)
{
    const CEd25519Key* pPinned = known.Find(strId);
    if (pPinned == nullptr) {
        return "unpinned";
    }
    if (presence.strFingerprint.empty()) {
        return "-";
    }
    return pPinned->Fingerprint() == presence.strFingerprint ? "pinned" : "DIFFERS";
}

std::string OrDash(const std::string& strText)
{
    return strText.empty() ? "-" : strText;
}

void PrintMachines(const CPresence& presence, const CKnownMachines& known, bool bJson)
{
    for (const auto& machine : presence.Machines()) {
        const _stPresence& p = machine.second;
        const std::string strSince = p.nSinceMs >= 0 ? IsoTimeUtc(p.nSinceMs) : std::string();
        const std::string strPinned = PinnedState(known, machine.first, p);
        std::string strLine;
        if (bJson) {
            strLine = "{";
            AppendTextMember(strLine, "machine", machine.first);
            AppendTextMember(strLine, "state", p.strState);
            AppendTextMember(strLine, "since", strSince);
            AppendTextMember(strLine, "version", p.strVersion);
            AppendTextMember(strLine, "fingerprint", p.strFingerprint);
            AppendTextMember(strLine, "key", strPinned);
            strLine += "}";
        } else {
            // The id leads and nothing in a field holds a space, so that `cut` and `awk` work.
            strLine = machine.first + " " + OrDash(p.strState) + " " + OrDash(strSince) + " " + OrDash(p.strVersion) +
                      " " + OrDash(p.strFingerprint) + " " + strPinned;
        }
        puts(strLine.c_str());
    }
}

}  // namespace

int RunMachines(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    const bool bJson = vecArgs.size() == 1 && vecArgs[0] == "--json";
    if (!vecArgs.empty() && !bJson) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    _stMqttEndpoint endpoint;
    std::string strWhy;
    CKnownMachines known;
    const std::string strKnown = KnownMachinesPath(options);
    if (!ParseMqttUrl(options.strUrl, endpoint, strWhy) || (!strKnown.empty() && !known.Load(strKnown, strWhy)) ||
        !InstallSignalHandlers()) {
        Report(strWhy.empty() ? "cannot set up the request" : strWhy);
        return kExitUsage;
    }
    CInbox inbox;
    CMqttClient client;
    client.SetReportFirstConnect(false);
    client.SetReportEarlyFailures(false);
    if (!client.Start(
            endpoint, "talvex-ctl-machines-" + NewNonce(), false, options.settings,
            [&inbox](const std::string& strTopic, const std::string& strPayload, bool) {
                inbox.Push(strTopic, strPayload);
            },
            [&client] { client.Subscribe("talvex/+/status"); }, strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    strWhy = BrokerUnreachable(options, client);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(options.dWaitSeconds * 1000));
    if (strWhy.empty() && !client.WaitSubscribed(static_cast<int>(options.dWaitSeconds * 1000))) {
        strWhy = "the broker did not confirm the subscription to talvex/+/status within the wait";
    }
    if (!strWhy.empty()) {
        Report(strWhy);
        return kExitUsage;
    }
    CPresence presence;
    std::vector<CInbox::_stMessage> vecOther;
    GatherPresence(inbox, presence, deadline, vecOther);
    client.Stop(0);
    PrintMachines(presence, known, bJson);
    Report(std::to_string(presence.Machines().size()) + " machines, " + std::to_string(presence.Online().size()) +
           " online");
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        Report("cannot write the machines to standard output");
        return 1;
    }
    return 0;
}

}  // namespace talvexctl
