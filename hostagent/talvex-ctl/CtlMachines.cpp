// talvex-ctl machines: the fleet as its machines' retained presence describes it, one per
// machine sorted by id: id, state, since (UTC), version, key fingerprint, whether the machine
// signed it with the key pinned for it, labels, and whether it runs unsigned commands. Presence
// is what the machines (or anyone who can publish on their status topics) say; the key column
// is what makes it worth reading. A listing that may miss machines says so and ends with 1.
#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-ctl/Ctl.h"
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
            strLine += ", \"labels\": [";
            for (size_t i = 0; i < p.vecLabels.size(); ++i) {
                strLine += i == 0 ? "" : ", ";
                AppendJsonString(strLine, IsValidUtf8(p.vecLabels[i]) ? p.vecLabels[i] : std::string());
            }
            strLine += "]";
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
    if (enFormat == FORMAT_TABLE) {
        strOut = AlignedTable(vecRows);
    } else if (enFormat == FORMAT_TEXT) {
        // The id leads and nothing in a field holds a space, so that `cut` and `awk` work.
        for (size_t i = 1; i < vecRows.size(); ++i) {
            for (size_t j = 0; j < vecRows[i].size(); ++j) {
                strOut += vecRows[i][j] + (j + 1 < vecRows[i].size() ? " " : "\n");
            }
        }
    }
    return WriteOut(strOut);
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
    if (!PrintMachines(presence, known, bJson ? FORMAT_JSON : OutputFormat(options))) {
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
