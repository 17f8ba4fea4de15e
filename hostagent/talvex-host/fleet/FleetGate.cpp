// The checks of a fleet command.
#include "hostagent/talvex-host/fleet/FleetGate.h"

#include <algorithm>

#include "hostagent/fleetlib/CommandNames.h"

namespace talvexhost {

const char* const kInterruptedReason = "interrupted: the host stopped while it ran; not run again";

namespace {

// Whether the payload looks like it meant to be an envelope: an object with a signature.
bool LooksLikeEnvelope(const std::string& strPayload)
{
    const size_t nFirst = strPayload.find_first_not_of(" \t\r\n");
    return nFirst != std::string::npos && strPayload[nFirst] == '{' && strPayload.find("\"sig\"") != std::string::npos;
}

}  // namespace

_stGateResult CFleetGate::Check(const std::string& strTopicTo, const std::string& strTopicType,
                                const std::string& strPayload, int64_t nNowMs)
{
    _stGateResult result;
    _stCommandEnvelope& env = result.env;
    std::string strWhy;
    if (!ParseCommand(strPayload, env, strWhy)) {
        if (LooksLikeEnvelope(strPayload)) {
            result.enVerdict = _enGateVerdict::kDrop;
            result.strWhy = "malformed envelope";
        }
        return result;
    }
    result.enVerdict = _enGateVerdict::kDrop;
    const CEd25519Key* pKey = m_pPolicy == nullptr ? nullptr : m_pPolicy->Key(env.strOp);
    if (pKey == nullptr) {
        result.strWhy = "unknown operator";
        return result;
    }
    const std::string strSigned = CommandSignedBytes(env);
    if (!pKey->Verify(strSigned, env.strSig)) {
        result.strWhy = "bad signature";
        return result;
    }
    result.strCmd = Sha256Hex(strSigned);
    result.fields = ReadCommandFields(env.strType, env.strBody);
    result.enVerdict = _enGateVerdict::kRefuse;
    // One to all may come on this machine's own topic too: an operator sends it again there to
    // the machines that did not answer, and the nonce keeps it from running twice.
    // So may one to a label: each machine of the fleet sees it on the fleet-wide topic, and only
    // those with the label take it; the others keep silent, since it was never theirs, even
    // when it is stale or expired (an old one published again must not make the whole fleet
    // refuse it).
    const bool bOwnTopic = strTopicTo == m_strMachine;
    if (env.strTo.compare(0, 6, "label:") == 0 && (bOwnTopic || strTopicTo == "all")) {
        if (std::find(m_vecLabels.begin(), m_vecLabels.end(), env.strTo.substr(6)) == m_vecLabels.end()) {
            result.enVerdict = _enGateVerdict::kOtherLabel;
            return result;
        }
    } else if (!(env.strTo == strTopicTo && (bOwnTopic || strTopicTo == "all")) && !(env.strTo == "all" && bOwnTopic)) {
        result.strWhy = "addressed to \"" + env.strTo + "\" but published on the topic of \"" + strTopicTo + "\"";
        return result;
    }
    // Then the times: a stale envelope sent again and again is refused at the least cost.
    if (!CommandInTime(env, nNowMs, m_times, result.strWhy)) {
        return result;
    }
    // A clock stepped back, or a window made longer, must not let in a command whose nonce
    // may have been let go: a version 2's nonce is kept until its exp by the latest time this
    // machine's clock showed, a version 1's for the window from its ts.
    const int64_t nLatestMs = m_store.LatestClock(nNowMs);
    const int64_t nOldestMs = m_store.OldestRemembered(nNowMs);
    if (env.nVersion == 2 && env.nExp < nLatestMs) {
        result.strWhy = "expired " + std::to_string((nLatestMs - env.nExp + 999) / 1000) +
                        " s before the latest time this machine's clock showed (it stood later before)";
        return result;
    }
    if (env.nVersion == 1 && env.nTs < nOldestMs) {
        result.strWhy = "ts is " + std::to_string((nOldestMs - env.nTs + 999) / 1000) +
                        " s older than the oldest this machine remembers the handled commands of (its clock "
                        "stood later before, or the window was shorter)";
        return result;
    }
    if (env.strType != strTopicType) {
        result.strWhy = "type \"" + env.strType + "\" published on the topic of type \"" + strTopicType + "\"";
        return result;
    }
    switch (m_store.Seen(env.strOp, env.strNonce, result.strCmd, result.vecSent)) {
    case CHandledStore::_enSeen::kAnswered:
        result.enVerdict = _enGateVerdict::kResend;
        return result;
    case CHandledStore::_enSeen::kUnfinished:
        result.enVerdict = _enGateVerdict::kInterrupted;
        result.strWhy = kInterruptedReason;
        return result;
    case CHandledStore::_enSeen::kForgotten:
        result.strWhy = "this command was handled already and its answer is no longer kept";
        return result;
    case CHandledStore::_enSeen::kOtherCommand:
        result.strWhy = "this operator's nonce was used already by another command";
        return result;
    case CHandledStore::_enSeen::kNew:
        break;
    }
    if (env.strType == "T_MSG_CHECK" && !IsCommandName(result.fields.strCheck)) {
        result.strWhy = "unknown command \"" + result.fields.strCheck + "\"";
        return result;
    }
    if (!m_pPolicy->Allows(env.strOp, result.fields.strCheck)) {
        result.strWhy = "\"" + result.fields.strCheck + "\" is not allowed for operator \"" + env.strOp + "\"";
        return result;
    }
    // Remembered for as long as its ts (or its exp) would pass, so that it can never run twice.
    if (!m_store.Take(env.strOp, env.strNonce, result.strCmd, env.nTs, nNowMs, result.strWhy,
                      env.nVersion == 2 ? env.nExp : 0)) {
        return result;
    }
    result.enVerdict = _enGateVerdict::kRun;
    return result;
}

}  // namespace talvexhost
