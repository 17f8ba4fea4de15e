// The machines' presence, and the inbox between the network thread and ours.
#include "hostagent/talvex-ctl/Presence.h"

#include <algorithm>
#include <cstdlib>

#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/StopSignals.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const char kPrefix[] = "talvex/";
const char kStatus[] = "/status";
const char kKey[] = "/key";
// What a broker keeps retained of its own beside the fleet's (Mosquitto: some 30 to 70 topics
// under $SYS, their number changing with its load).
const long long kBrokerOwnRetained = 200;

// The machine id of "talvex/ID<suffix>"; empty when the topic is not of that form.
std::string IdOf(const std::string& strTopic, const char* pszSuffix, size_t nSuffix)
{
    const size_t nPrefix = sizeof(kPrefix) - 1;
    if (strTopic.size() <= nPrefix + nSuffix || strTopic.compare(0, nPrefix, kPrefix) != 0 ||
        strTopic.compare(strTopic.size() - nSuffix, nSuffix, pszSuffix) != 0) {
        return std::string();
    }
    return strTopic.substr(nPrefix, strTopic.size() - nPrefix - nSuffix);
}

}  // namespace

const char* const kRetainedCountTopic = "$SYS/broker/retained messages/count";

bool CPresence::OnStatus(const std::string& strTopic, const std::string& strPayload)
{
    if (strTopic == kRetainedCountTopic) {
        const char* pszText = strPayload.c_str();
        char* pszEnd = nullptr;
        const long long nCount = strtoll(pszText, &pszEnd, 10);
        if (pszEnd != pszText && *pszEnd == '\0' && nCount >= 0) {
            m_nBrokerRetained = nCount;
        }
        return true;
    }
    if (m_bCountKeys) {
        const std::string strKeyOf = IdOf(strTopic, kKey, sizeof(kKey) - 1);
        if (!strKeyOf.empty()) {
            if (IsMachineId(strKeyOf) && !strPayload.empty()) {
                m_setKeys.insert(strKeyOf);
            }
            return true;
        }
    }
    const std::string strId = IdOf(strTopic, kStatus, sizeof(kStatus) - 1);
    if (strId.empty()) {
        return false;
    }
    if (!IsMachineId(strId)) {
        return true;
    }
    if (strPayload.empty()) {
        m_mapMachines.erase(strId);
        return true;
    }
    _stPresence presence;
    CEd25519Key signer;
    if (!ParsePresence(strId, strPayload, presence, presence.enSignature, signer)) {
        return true;
    }
    presence.strKey = signer.PublicBase64();
    m_mapMachines[strId] = presence;
    return true;
}

bool CPresence::KeysToCount() const
{
    return m_nBrokerRetained > static_cast<long long>(2 * m_mapMachines.size()) + kBrokerOwnRetained;
}

std::string CPresence::Shortfall() const
{
    std::vector<std::string> vecMissed;
    for (const std::string& strId : m_setKeys) {
        if (m_mapMachines.count(strId) == 0) {
            vecMissed.push_back(strId);
        }
    }
    if (vecMissed.empty()) {
        return std::string();
    }
    std::string strOut = "the presence of " + std::to_string(vecMissed.size()) +
                         " machine(s) did not come, though the broker keeps their key (";
    for (size_t i = 0; i < vecMissed.size() && i < 5; ++i) {
        strOut += (i == 0 ? "" : ", ") + vecMissed[i];
    }
    return strOut + (vecMissed.size() > 5 ? ", ...)" : ")") + " and reports " + std::to_string(m_nBrokerRetained) +
           " retained messages for " + std::to_string(m_mapMachines.size()) + " machines read";
}

std::set<std::string> CPresence::Online() const
{
    std::set<std::string> setOnline;
    for (const auto& machine : m_mapMachines) {
        if (machine.second.strState == "online") {
            setOnline.insert(machine.first);
        }
    }
    return setOnline;
}

const _stPresence* CPresence::Find(const std::string& strId) const
{
    auto it = m_mapMachines.find(strId);
    return it == m_mapMachines.end() ? nullptr : &it->second;
}

void CInbox::Push(const std::string& strTopic, const std::string& strPayload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecQueued.push_back({strTopic, strPayload});
    }
    m_cond.notify_one();
}

void CInbox::Take(std::vector<_stMessage>& vecOut, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_until(lock, deadline, [this] { return !m_vecQueued.empty() || m_bWoken; });
    m_bWoken = false;
    vecOut.swap(m_vecQueued);
    m_vecQueued.clear();
}

void CInbox::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWoken = true;
    }
    m_cond.notify_one();
}

bool GatherPresence(CInbox& inbox, CPresence& presence, std::chrono::steady_clock::time_point deadline,
                    std::vector<CInbox::_stMessage>& vecOther, const std::set<std::string>& setAwaited)
{
    std::set<std::string> setLeft = setAwaited;
    const auto quiet = std::chrono::milliseconds(kPresenceQuietMs);
    auto lastHeard = std::chrono::steady_clock::now();
    std::vector<CInbox::_stMessage> vecBatch;
    while (!StopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastHeard >= quiet || (!setAwaited.empty() && setLeft.empty())) {
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        // A signal cannot notify; look at the flag now and then.
        inbox.Take(vecBatch, std::min({deadline, lastHeard + quiet, now + std::chrono::milliseconds(100)}));
        for (CInbox::_stMessage& message : vecBatch) {
            if (presence.OnStatus(message.strTopic, message.strPayload)) {
                lastHeard = std::chrono::steady_clock::now();
                const std::string strId = IdOf(message.strTopic, kStatus, sizeof(kStatus) - 1);
                if (!strId.empty()) {
                    setLeft.erase(strId);
                }
            } else {
                vecOther.push_back(std::move(message));
            }
        }
    }
    return false;
}

}  // namespace talvexctl
