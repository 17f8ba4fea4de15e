// The service's ticks, and the time of each stored once it came back.
#include "hostagent/talvex-fleetd/Heartbeat.h"

#include "hostagent/fleetlib/Envelope.h"

namespace talvexfleetd {

namespace {

// Ticks not come back yet that are still looked for: a minute's worth, as one older than that
// says less than the ones after it.
const size_t kMaxOutstanding = 12;

}  // namespace

void CHeartbeat::Tick()
{
    const int64_t nNow = talvexhost::UnixMillis();
    if (nNow - m_nLastSentMs < kHeartbeatMs || !m_client.IsConnected() || !m_client.WaitSubscribed(0)) {
        return;
    }
    const std::string strPayload = std::to_string(nNow) + " " + talvexhost::NewNonce();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deqSent.emplace_back(strPayload, nNow);
        if (m_deqSent.size() > kMaxOutstanding) {
            m_deqSent.pop_front();
        }
    }
    m_nLastSentMs = nNow;
    m_client.Publish(m_strTopic, strPayload);
}

void CHeartbeat::OnEcho(const std::string& strPayload)
{
    int64_t nSentMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_deqSent.begin();
        while (it != m_deqSent.end() && it->first != strPayload) {
            ++it;
        }
        if (it == m_deqSent.end()) {
            return;
        }
        nSentMs = it->second;
        // The ones before it were lost on the way: this one says more than they would.
        m_deqSent.erase(m_deqSent.begin(), it + 1);
    }
    std::string strWhy;
    // A failed write says so once, with the presence that fails beside it; the next tick
    // tries again.
    m_store.NoteWrite(m_store.SaveServiceCurrent({m_strClientId, nSentMs}, strWhy), strWhy);
}

}  // namespace talvexfleetd
