// Presence and the taken-over id.
#include "hostagent/talvex-host/fleet/HostPresence.h"

#include "hostagent/fleetlib/SignedPresence.h"

namespace talvexhost {

namespace {

// A connection lost this soon after it was made looks taken over...
const int64_t kShortLivedMs = 10 * 1000;
// ...and this many of them within the window make the pattern: one alone is a broker restart
// or a network hiccup.
const size_t kShortLosses = 3;
const int64_t kWindowMs = 60 * 1000;
// The pattern goes on as long as the other host runs: said again at most this often.
const int64_t kReportEveryMs = 5 * 60 * 1000;
// What names a clash outright (another machine's signed presence, the broker's reason) is
// said more often.
const int64_t kLimitedReportEveryMs = 60 * 1000;

}  // namespace

std::string PresenceTopic(const std::string& strMachineId)
{
    return "talvex/" + strMachineId + "/status";
}

std::string OnlinePresence(const std::string& strMachineId, int64_t nSinceMs, const std::string& strVersion,
                           const CEd25519Key& key, const std::vector<std::string>& vecLabels, bool bUnsignedCommands)
{
    _stPresenceRecord rec;
    rec.strMachine = strMachineId;
    rec.nTs = nSinceMs;
    rec.strState = "online";
    rec.nSinceMs = nSinceMs;
    rec.strVersion = strVersion;
    rec.vecLabels = vecLabels;
    rec.nUnsigned = bUnsignedCommands ? 1 : 0;
    return PresencePayload(rec, key);
}

namespace {

// Offline, as of `nTs`; since `nSinceMs` when the host knows it (-1: not).
std::string OfflineAt(const std::string& strMachineId, int64_t nTs, int64_t nSinceMs, const CEd25519Key& key)
{
    _stPresenceRecord rec;
    rec.strMachine = strMachineId;
    rec.nTs = nTs;
    rec.strState = "offline";
    rec.nSinceMs = nSinceMs;
    return PresencePayload(rec, key);
}

}  // namespace

std::string OfflinePresence(const std::string& strMachineId, int64_t nSinceMs, const CEd25519Key& key)
{
    return OfflineAt(strMachineId, nSinceMs, nSinceMs, key);
}

std::string WillPresence(const std::string& strMachineId, int64_t nNowMs, const CEd25519Key& key)
{
    return OfflineAt(strMachineId, nNowMs, -1, key);
}

bool CReportLimit::Due(int64_t nNowMs)
{
    if (m_bReported && nNowMs - m_nReportedMs < kLimitedReportEveryMs) {
        return false;
    }
    m_bReported = true;
    m_nReportedMs = nNowMs;
    return true;
}

bool CIdClashWatch::OnPresence(const std::string& strMachineId, const std::string& strPayload, const CEd25519Key& own,
                               int64_t nNowMs, std::string& strOtherFingerprint)
{
    _stPresenceRecord rec;
    _enPresenceSignature enSignature = PRESENCE_UNSIGNED;
    CEd25519Key signer;
    // An unsigned or forged one proves nothing of another machine: anyone may write it.
    if (!ParsePresence(strMachineId, strPayload, rec, enSignature, signer) || enSignature != PRESENCE_SIGNED ||
        signer.PublicBase64() == own.PublicBase64() || !m_limit.Due(nNowMs)) {
        return false;
    }
    strOtherFingerprint = signer.Fingerprint();
    return true;
}

bool CTakeoverWatch::OnLost(int64_t nUpMs, int64_t nNowMs)
{
    while (!m_queShortLosses.empty() && nNowMs - m_queShortLosses.front() > kWindowMs) {
        m_queShortLosses.pop_front();
    }
    if (nNowMs - nUpMs > kShortLivedMs) {
        return false;
    }
    m_queShortLosses.push_back(nNowMs);
    if (m_queShortLosses.size() < kShortLosses || (m_bReported && nNowMs - m_nReportedMs < kReportEveryMs)) {
        return false;
    }
    m_bReported = true;
    m_nReportedMs = nNowMs;
    return true;
}

std::string CTakeoverWatch::Pattern() const
{
    return std::to_string(m_queShortLosses.size()) + " times in " + std::to_string(kWindowMs / 1000) + " s";
}

}  // namespace talvexhost
