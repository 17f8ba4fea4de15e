// Which machines a check goes to, from --to and what the fleet says of itself:
//   all           every machine; those whose presence says online are waited for
//   label:NAME    the machines with the label; those online with it are waited for
//   ID,PATTERN... machine ids and shell patterns ("web-*", "db-[12]"), a pattern matched
//                 against the machines online
// A machine named by its id that is neither online nor pinned is most likely a typing error,
// or a machine long gone: it is named at once, and sent to and waited for only with
// --wait-offline.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostagent/fleetlib/KnownMachines.h"
#include "hostagent/talvex-ctl/Presence.h"

namespace talvexctl {

using talvexhost::CKnownMachines;

struct _stTargetRequest {
    std::string strFleetTo;             // "all" or "label:NAME"; empty for a list
    std::vector<std::string> vecItems;  // the list's ids and patterns, each once
    // The ids of a list without patterns: the only machines whose presence is to be read.
    std::vector<std::string> PlainIds() const;
};

// False (reported) on a --to that no envelope can carry.
bool ParseTargetRequest(const std::string& strTo, _stTargetRequest& request);

struct _stTargets {
    std::string strFleetTo;           // as in the request: one envelope to all or a label
    std::vector<std::string> vecIds;  // else one envelope to each of these
    std::set<std::string> setExpected;  // the machines waited for
    // Machines that will not get it, with the reason: those named that are unknown, and the
    // pinned ones the command passes by.
    std::vector<std::pair<std::string, std::string>> vecNotSent;
    std::vector<std::string> vecUnknown;  // of vecNotSent, the machines named and unknown
};

// `bPerMachine`: a label's machines get one envelope each (a bare body in lab mode cannot
// name a label).
_stTargets ResolveTargets(const _stTargetRequest& request, const CPresence& presence, const CKnownMachines& known,
                          bool bWaitOffline, bool bPerMachine);

}  // namespace talvexctl
