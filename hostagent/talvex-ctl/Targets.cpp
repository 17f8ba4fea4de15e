// The machines of --to.
#include "hostagent/talvex-ctl/Targets.h"

#include <fnmatch.h>

#include <algorithm>

#include "host/orv/StringUtil.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/Report.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

bool IsPattern(const std::string& strItem)
{
    return strItem.find_first_of("*?[") != std::string::npos;
}

bool HasLabel(const _stPresence& presence, const std::string& strLabel)
{
    return std::find(presence.vecLabels.begin(), presence.vecLabels.end(), strLabel) != presence.vecLabels.end();
}

// "offline since TIME", "offline", or "not in the fleet (no presence)".
std::string Absence(const _stPresence* pPresence)
{
    if (pPresence == nullptr) {
        return "not in the fleet (no presence)";
    }
    return pPresence->strState + (pPresence->nSinceMs >= 0 ? " since " + IsoTimeUtc(pPresence->nSinceMs) : "");
}

bool IsOnline(const _stPresence* pPresence)
{
    return pPresence != nullptr && pPresence->strState == "online";
}

}  // namespace

std::vector<std::string> _stTargetRequest::PlainIds() const
{
    if (!strFleetTo.empty() || std::any_of(vecItems.begin(), vecItems.end(), IsPattern)) {
        return {};
    }
    return vecItems;
}

bool ParseTargetRequest(const std::string& strTo, _stTargetRequest& request)
{
    if (strTo == "all") {
        request.strFleetTo = strTo;
        return true;
    }
    if (strTo.compare(0, 6, "label:") == 0) {
        const std::string strProblem = MachineIdProblem(strTo.substr(6));
        if (!strProblem.empty()) {
            Report("--to \"" + strTo + "\": a label is written like a machine id: " + strProblem);
            return false;
        }
        request.strFleetTo = strTo;
        return true;
    }
    std::set<std::string> setSeen;
    for (const std::string& strItem : orv::CStringUtil::stringSplit(strTo, ",", false)) {
        // The host's own words for an id it would refuse; a pattern needs only to be able to
        // match one.
        const std::string strProblem = IsPattern(strItem) ? std::string() : MachineIdProblem(strItem);
        if (!strProblem.empty() || strItem == "all" || strItem.compare(0, 6, "label:") == 0) {
            Report("--to \"" + strItem + "\": " +
                   (!strProblem.empty() ? strProblem : "names machines of the fleet by itself; give it alone, not in a list"));
            return false;
        }
        if (setSeen.insert(strItem).second) {
            request.vecItems.push_back(strItem);
        }
    }
    if (request.vecItems.empty()) {
        Report("--to needs all, label:NAME, or machine ids and patterns separated by commas");
        return false;
    }
    return true;
}

_stTargets ResolveTargets(const _stTargetRequest& request, const CPresence& presence, const CKnownMachines& known,
                          bool bWaitOffline, bool bPerMachine)
{
    _stTargets targets;
    std::set<std::string> setSent;
    const std::string strLabel = request.strFleetTo.compare(0, 6, "label:") == 0 ? request.strFleetTo.substr(6) : "";
    if (!request.strFleetTo.empty()) {
        for (const auto& machine : presence.Machines()) {
            if (machine.second.strState == "online" && (strLabel.empty() || HasLabel(machine.second, strLabel))) {
                targets.setExpected.insert(machine.first);
            }
        }
        if (bPerMachine && !strLabel.empty()) {
            targets.vecIds.assign(targets.setExpected.begin(), targets.setExpected.end());
        } else {
            targets.strFleetTo = request.strFleetTo;
        }
        setSent = targets.setExpected;
    } else {
        for (const std::string& strItem : request.vecItems) {
            if (IsPattern(strItem)) {
                for (const std::string& strId : presence.Online()) {
                    if (fnmatch(strItem.c_str(), strId.c_str(), 0) == 0 && setSent.insert(strId).second) {
                        targets.vecIds.push_back(strId);
                    }
                }
                continue;
            }
            const _stPresence* pPresence = presence.Find(strItem);
            if (IsOnline(pPresence) || known.Find(strItem) != nullptr || bWaitOffline) {
                if (setSent.insert(strItem).second) {
                    targets.vecIds.push_back(strItem);
                }
                continue;
            }
            targets.vecUnknown.push_back(strItem);
            targets.vecNotSent.push_back({strItem, Absence(pPresence) + " and not pinned"});
        }
        targets.setExpected.insert(targets.vecIds.begin(), targets.vecIds.end());
    }
    // Why each pinned machine is passed by: what the operator most likely wants to know of a
    // dry run.
    for (const std::string& strId : known.Ids()) {
        if (setSent.count(strId) != 0) {
            continue;
        }
        const _stPresence* pPresence = presence.Find(strId);
        std::string strWhy;
        if (!IsOnline(pPresence)) {
            strWhy = Absence(pPresence);
        } else if (!strLabel.empty()) {
            strWhy = "has no label " + strLabel;
        } else {
            strWhy = "not named by --to";
        }
        targets.vecNotSent.push_back({strId, strWhy});
    }
    return targets;
}

}  // namespace talvexctl
