// The checks a fleet command passes before the module sees anything, in this order: the
// payload is a command envelope; its operator is configured; the signature verifies; it is
// addressed to this machine on its own topic, or to all or to one of its labels ("label:NAME")
// on the fleet-wide topic or its own (one to another label is passed over in silence); its
// times pass (CommandInTime: a version 1's ts within the maximum age of this machine's clock
// either way, a version 2 from ts less that age until its exp) and the store of handled
// commands can still tell it apart (a version 1's ts no older than it remembers, a version 2's
// exp not before the latest time the clock showed); its type is the topic's; its nonce was not handled before; the policy allows the command for the operator.
//
// What fails before the signature is proven is dropped without an answer (so that a flood of
// forgeries is never amplified), what fails after it is refused with the reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/FleetPolicy.h"
#include "hostagent/talvex-host/fleet/HandledStore.h"

namespace talvexhost {

enum class _enGateVerdict {
    kNotEnvelope,  // not a command envelope at all: unsigned, or noise
    kDrop,         // a forgery or a malformed envelope; strWhy is the cause, to be counted
    kOtherLabel,   // signed, for a label this machine does not have: none of its business
    kRefuse,       // signed by an operator but refused; strWhy is the reason
    kResend,       // handled before: vecSent is what was published then
    kInterrupted,  // taken before and never finished (the host ended while it ran); strWhy says so
    kRun,          // recorded as taken; run it
};

// The reason a command the host ended in the middle of is refused with, whenever it comes again.
extern const char* const kInterruptedReason;

struct _stGateResult {
    _enGateVerdict enVerdict = _enGateVerdict::kNotEnvelope;
    std::string strWhy;
    _stCommandEnvelope env;
    std::string strCmd;  // CommandHash(env), once the signature holds
    _stCommandFields fields;
    std::vector<CHandledStore::_stSent> vecSent;
};

class CFleetGate {
public:
    // `pPolicy` null: no operator is configured and every envelope is dropped.
    // `vecLabels`: the machine's labels.
    // `times`: command_max_age_s and command_max_valid_s.
    CFleetGate(const CFleetPolicy* pPolicy, CHandledStore& store, const std::string& strMachine,
               const _stCommandTimes& times, const std::vector<std::string>& vecLabels = std::vector<std::string>())
        : m_pPolicy(pPolicy), m_store(store), m_strMachine(strMachine), m_times(times), m_vecLabels(vecLabels)
    {
    }

    // A payload that arrived on "talvex/<strTopicTo>/in/<strTopicType>" at `nNowMs` (Unix ms).
    _stGateResult Check(const std::string& strTopicTo, const std::string& strTopicType, const std::string& strPayload,
                        int64_t nNowMs);

private:
    const CFleetPolicy* m_pPolicy;
    CHandledStore& m_store;
    std::string m_strMachine;
    _stCommandTimes m_times;
    std::vector<std::string> m_vecLabels;
};

}  // namespace talvexhost
