// The machines' presence, and the inbox between the network thread and ours.
#include "hostagent/talvex-ctl/Presence.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "hostagent/fleetlib/BoundedJson.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/StopSignals.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

const char kPrefix[] = "talvex/";
const char kStatus[] = "/status";

std::string TextMember(const rapidjson::Value& obj, const char* pszName)
{
    auto it = obj.FindMember(pszName);
    return it != obj.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

}  // namespace

bool CPresence::OnStatus(const std::string& strTopic, const std::string& strPayload)
{
    const size_t nPrefix = sizeof(kPrefix) - 1;
    const size_t nSuffix = sizeof(kStatus) - 1;
    if (strTopic.size() <= nPrefix + nSuffix || strTopic.compare(0, nPrefix, kPrefix) != 0 ||
        strTopic.compare(strTopic.size() - nSuffix, nSuffix, kStatus) != 0) {
        return false;
    }
    const std::string strId = strTopic.substr(nPrefix, strTopic.size() - nPrefix - nSuffix);
    if (!IsMachineId(strId)) {
        return true;
    }
    if (strPayload.empty()) {
        m_mapMachines.erase(strId);
        return true;
    }
    rapidjson::Document doc;
    std::string strWhy;
    if (ParseBoundedJson(strPayload, doc, strWhy) != JSON_PARSED || !doc.IsObject() ||
        TextMember(doc, "state").empty()) {
        return true;
    }
    _stPresence presence;
    presence.strState = TextMember(doc, "state");
    auto itSince = doc.FindMember("since");
    if (itSince != doc.MemberEnd() && itSince->value.IsInt64() && itSince->value.GetInt64() >= 0) {
        presence.nSinceMs = itSince->value.GetInt64();
    }
    presence.strVersion = TextMember(doc, "version");
    presence.strFingerprint = TextMember(doc, "fingerprint");
    m_mapMachines[strId] = presence;
    return true;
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

void GatherPresence(CInbox& inbox, CPresence& presence, std::chrono::steady_clock::time_point deadline,
                    std::vector<CInbox::_stMessage>& vecOther)
{
    const auto quiet = std::chrono::milliseconds(kPresenceQuietMs);
    auto lastHeard = std::chrono::steady_clock::now();
    std::vector<CInbox::_stMessage> vecBatch;
    while (!StopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || now - lastHeard >= quiet) {
            return;
        }
        // A signal cannot notify; look at the flag now and then.
        inbox.Take(vecBatch, std::min({deadline, lastHeard + quiet, now + std::chrono::milliseconds(100)}));
        for (CInbox::_stMessage& message : vecBatch) {
            if (presence.OnStatus(message.strTopic, message.strPayload)) {
                lastHeard = std::chrono::steady_clock::now();
            } else {
                vecOther.push_back(std::move(message));
            }
        }
    }
}

}  // namespace talvexctl
