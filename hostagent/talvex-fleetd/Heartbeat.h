// How current the service's view of the fleet is, in its database for talvex-ctl to judge.
//
// A clock of the service's own would say that it runs, not that it keeps up: while it is cut
// off from the broker, or behind with a backlog of presence (a thousand machines reconnecting
// at once), its machines' rows are old whatever its clock says. So the service publishes a
// tick on its own topic every kHeartbeatMs and stores the time it sent it once the tick comes
// back on the connection presence comes on: the broker hands a subscriber its messages in
// order, so by then every presence the broker had routed to the service before the tick is
// stored. A tick that does not come back (no broker, a database that takes no writes) leaves
// the stored time where it was, and the view grows old in the database, as it does in fact.
//
// Only a tick this service sent counts: its payload carries a nonce of the service's, so a
// message someone else publishes on the topic moves nothing (the ACL gives the topic to the
// service alone as well).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/talvex-fleetd/FleetStore.h"

namespace talvexfleetd {

const int64_t kHeartbeatMs = 5000;

class CHeartbeat {
public:
    CHeartbeat(const std::string& strClientId, CFleetStore& store, talvexhost::CMqttClient& client)
        : m_strClientId(strClientId), m_strTopic("talvex/fleetd/current/" + strClientId), m_store(store),
          m_client(client) {}
    // "talvex/fleetd/current/CLIENT_ID", subscribed to on the presence connection.
    const std::string& Topic() const { return m_strTopic; }
    // Publishes a tick when the last went out kHeartbeatMs ago or more and the client is
    // subscribed; called now and then from the service's main loop.
    void Tick();
    // A message on Topic(), on the network thread.
    void OnEcho(const std::string& strPayload);

private:
    const std::string m_strClientId;
    const std::string m_strTopic;
    CFleetStore& m_store;
    talvexhost::CMqttClient& m_client;
    std::mutex m_mutex;
    std::deque<std::pair<std::string, int64_t>> m_deqSent;  // payload, and when it went out
    int64_t m_nLastSentMs = 0;
};

}  // namespace talvexfleetd
