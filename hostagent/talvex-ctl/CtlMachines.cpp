// talvex-ctl machines: the fleet as its machines' retained presence describes it, one per
// machine sorted by id: id, state, since (UTC), version, key fingerprint, whether the machine
// signed it with the key pinned for it, labels, and whether it runs unsigned commands. Presence
// is what the machines (or anyone who can publish on their status topics) say; the key column
// is what makes it worth reading. A listing that may miss machines says so and ends with 1.
// With --db it is the fleet service's database that is read instead, without the broker:
// first and last seen in place of since, whether the key the service pinned is the one pinned
// here, and the messages from each machine that failed verification there.
#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-ctl/CtlDb.h"
#include "hostagent/talvex-ctl/CtlOutput.h"
#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// "unverified" when the machine did not sign its presence (no signature, or one that does not
// hold: anyone may have written it); else "pinned" when the key that signed it is the pinned
// one, "DIFFERS" when it is not, "unpinned" without a key pinned for the machine.
std::string PinnedState(const CKnownMachines& known, const std::string& strId, const _stPresence& presence)
{
    if (presence.enSignature != PRESENCE_SIGNED) {
        return "unverified";
    }
    const CEd25519Key* pPinned = known.Find(strId);
    if (pPinned == nullptr) {
        return "unpinned";
    }
    return pPinned->PublicBase64() == presence.strKey ? "pinned" : "DIFFERS";
}

// For the service's database: "pinned" when the fingerprint it keeps is that of the key pinned
// here, "DIFFERS" when it is not, "unpinned" without a key pinned here, "-" when it keeps none.
std::string DbPinnedState(const CKnownMachines& known, const std::string& strId, const std::string& strFingerprint)
{
    const CEd25519Key* pPinned = known.Find(strId);
    if (pPinned == nullptr) {
        return "unpinned";
    }
    if (strFingerprint.empty()) {
        return "-";
    }
    return pPinned->Fingerprint() == strFingerprint ? "pinned" : "DIFFERS";
}

std::string OrDash(const std::string& strText)
{
    return strText.empty() ? "-" : strText;
}

std::string Joined(const std::vector<std::string>& vecItems)
{
    std::string strOut;
    for (const std::string& strItem : vecItems) {
        strOut += (strOut.empty() ? "" : ",") + strItem;
    }
    return strOut;
}

// `, "labels": [...]`, each label that is UTF-8 as itself and any other as "".
void AppendLabels(std::string& strLine, const std::vector<std::string>& vecLabels)
{
    strLine += ", \"labels\": [";
    for (size_t i = 0; i < vecLabels.size(); ++i) {
        strLine += i == 0 ? "" : ", ";
        AppendJsonString(strLine, IsValidUtf8(vecLabels[i]) ? vecLabels[i] : std::string());
    }
    strLine += "]";
}

std::string UnsignedText(int nUnsigned)
{
    return nUnsigned < 0 ? std::string() : nUnsigned == 1 ? "yes" : "no";
}

// False when standard output could not take them.
bool PrintMachines(const CPresence& presence, const CKnownMachines& known, _enFormat enFormat)
{
    std::vector<std::vector<std::string>> vecRows{
        {"MACHINE", "STATE", "SINCE", "VERSION", "FINGERPRINT", "KEY", "LABELS", "UNSIGNED"}};
    std::string strOut;
    for (const auto& machine : presence.Machines()) {
        const _stPresence& p = machine.second;
        const std::string strSince = p.nSinceMs >= 0 ? IsoTimeUtc(p.nSinceMs) : std::string();
        const std::string strPinned = PinnedState(known, machine.first, p);
        if (enFormat == FORMAT_JSON) {
            std::string strLine = "{";
            AppendTextMember(strLine, "machine", machine.first);
            AppendTextMember(strLine, "state", p.strState);
            AppendTextMember(strLine, "since", strSince);
            AppendTextMember(strLine, "version", p.strVersion);
            AppendTextMember(strLine, "fingerprint", p.strFingerprint);
            AppendTextMember(strLine, "key", strPinned);
            AppendLabels(strLine, p.vecLabels);
            if (p.nUnsigned >= 0) {
                strLine += std::string(", \"unsigned_commands\": ") + (p.nUnsigned == 1 ? "true" : "false");
            }
            strOut += strLine + "}\n";
        } else {
            vecRows.push_back({machine.first, OrDash(p.strState), OrDash(strSince), OrDash(p.strVersion),
                               OrDash(p.strFingerprint), strPinned, OrDash(Joined(p.vecLabels)),
                               OrDash(UnsignedText(p.nUnsigned))});
        }
    }
    return WriteOut(enFormat == FORMAT_JSON ? JsonShown(strOut) : RowsText(vecRows, enFormat));
}

// The fleet as the service's database keeps it; false when standard output could not take it.
bool PrintDbMachines(const std::vector<talvexfleetd::_stMachineRow>& vecMachines, const CKnownMachines& known,
                     _enFormat enFormat)
{
    std::vector<std::vector<std::string>> vecRows{
        {"MACHINE", "STATE", "FIRST SEEN", "LAST SEEN", "VERSION", "FINGERPRINT", "KEY", "LABELS", "UNVERIFIED"}};
    std::string strOut;
    for (const talvexfleetd::_stMachineRow& m : vecMachines) {
        const std::string strState = m.bOnline ? "online" : "offline";
        const std::string strPinned = DbPinnedState(known, m.strId, m.strFingerprint);
        if (enFormat == FORMAT_JSON) {
            std::string strLine = "{";
            AppendTextMember(strLine, "machine", m.strId);
            AppendTextMember(strLine, "state", strState);
            AppendTextMember(strLine, "first_seen", IsoTimeUtc(m.nFirstSeenMs));
            AppendTextMember(strLine, "last_seen", IsoTimeUtc(m.nLastSeenMs));
            AppendTextMember(strLine, "version", m.strVersion);
            AppendTextMember(strLine, "fingerprint", m.strFingerprint);
            AppendTextMember(strLine, "key", strPinned);
            AppendLabels(strLine, m.vecLabels);
            strOut += strLine + ", \"unverified\": " + std::to_string(m.nUnverified) + "}\n";
        } else {
            vecRows.push_back({m.strId, strState, IsoTimeUtc(m.nFirstSeenMs), IsoTimeUtc(m.nLastSeenMs),
                               OrDash(m.strVersion), OrDash(m.strFingerprint), strPinned, OrDash(Joined(m.vecLabels)),
                               std::to_string(m.nUnverified)});
        }
    }
    return WriteOut(enFormat == FORMAT_JSON ? JsonShown(strOut) : RowsText(vecRows, enFormat));
}

int RunDbMachines(const _stCtlOptions& options, const CKnownMachines& known, _enFormat enFormat)
{
    std::unique_ptr<talvexfleetd::IFleetDb> db;
    std::vector<talvexfleetd::_stMachineRow> vecMachines;
    std::string strWhy;
    if (!OpenServiceDb(options, "machines", db)) {
        return kExitUsage;
    }
    if (!db->Machines(vecMachines, strWhy)) {
        Report("cannot read the machines from " + options.strDb + ": " + strWhy);
        return 1;
    }
    if (!PrintDbMachines(vecMachines, known, enFormat)) {
        if (OutputClosed()) {
            return 0;
        }
        Report("cannot write the machines to standard output");
        return 1;
    }
    size_t nOnline = 0;
    for (const talvexfleetd::_stMachineRow& m : vecMachines) {
        nOnline += m.bOnline ? 1 : 0;
    }
    Report(std::to_string(vecMachines.size()) + " machines, " + std::to_string(nOnline) + " online");
    return 0;
}

}  // namespace

int RunMachines(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    const bool bJson = vecArgs.size() == 1 && vecArgs[0] == "--json";
    if (!vecArgs.empty() && !bJson) {
        Report("machines takes no arguments but --json and the options, not \"" + vecArgs[0] + "\"");
        return kExitUsage;
    }
    std::vector<_stMqttEndpoint> vecBrokers;
    std::string strWhy;
    CKnownMachines known;
    const std::string strKnown = KnownMachinesPath(options);
    const _enFormat enFormat = bJson ? FORMAT_JSON : OutputFormat(options);
    if (!options.strDb.empty()) {
        if (!strKnown.empty() && !known.Load(strKnown, strWhy)) {
            Report(strWhy);
            return kExitUsage;
        }
        return RunDbMachines(options, known, enFormat);
    }
    if (BrokerMissing(options, "machines")) {
        return kExitUsage;
    }
    if (!ParseMqttUrls(options.strUrl, vecBrokers, strWhy) || (!strKnown.empty() && !known.Load(strKnown, strWhy)) ||
        !InstallSignalHandlers()) {
        Report(strWhy.empty() ? "cannot set up the request" : strWhy);
        return kExitUsage;
    }
    CPresence presence;
    std::vector<CInbox::_stMessage> vecOther;
    std::string strDoubt;
    strWhy = ReadRetained(options, "talvex-ctl-machines-" + NewNonce(), {"talvex/+/status"}, true, presence, vecOther,
                          strDoubt);
    if (!strWhy.empty()) {
        Report(strWhy);
        return kExitUsage;
    }
    if (!PrintMachines(presence, known, enFormat)) {
        if (OutputClosed()) {
            return 0;
        }
        Report("cannot write the machines to standard output");
        return 1;
    }
    Report(std::to_string(presence.Machines().size()) + " machines, " + std::to_string(presence.Online().size()) +
           " online");
    if (!strDoubt.empty()) {
        Report(strDoubt + "; the fleet may have more machines than listed");
        return 1;
    }
    return 0;
}

}  // namespace talvexctl
