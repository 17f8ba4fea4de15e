// Presence and the taken-over id.
#include "hostagent/talvex-host/fleet/HostPresence.h"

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

}  // namespace

const char* const kPresenceWill = "{\"state\":\"offline\"}";

std::string PresenceTopic(const std::string& strMachineId)
{
    return "talvex/" + strMachineId + "/status";
}

std::string OnlinePresence(int64_t nSinceMs, const std::string& strVersion, const std::string& strFingerprint)
{
    // The version and the fingerprint are ours (digits, dots, hex): nothing in them to escape.
    std::string strOut = "{\"state\":\"online\",\"since\":" + std::to_string(nSinceMs) + ",\"version\":\"" +
                         strVersion + "\"";
    if (!strFingerprint.empty()) {
        strOut += ",\"fingerprint\":\"" + strFingerprint + "\"";
    }
    return strOut + "}";
}

std::string OfflinePresence(int64_t nSinceMs)
{
    return "{\"state\":\"offline\",\"since\":" + std::to_string(nSinceMs) + "}";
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
