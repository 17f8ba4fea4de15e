// The service's control connection: the machines' presence and keys, the hunts operators
// hand in on talvex/fleetd/hunts and their stop requests (ServiceRequest.h), and the relay of each live hunt's envelope, unchanged, to
// every machine it targets as that machine comes online.
//
// Every message is stored before its handler returns, which is before libmosquitto sends its
// acknowledgement; one that cannot be stored drops the connection instead, unacknowledged, and
// the kept session brings it again after the reconnect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostagent/fleetlib/FleetPolicy.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/talvex-fleetd/FleetStore.h"
#include "hostagent/talvex-fleetd/FleetdSettings.h"
#include "hostagent/talvex-fleetd/Heartbeat.h"

namespace talvexfleetd {

class CRelay {
public:
    CRelay(const _stFleetdSettings& settings, CFleetStore& store) : m_settings(settings), m_store(store) {}
    // Reads the operators file; false with the reason.
    bool LoadOperators(std::string& strWhy);
    // Connects; false with the reason when the connection cannot be set up at all.
    bool Start(const talvexhost::_stMqttEndpoint& endpoint, std::string& strWhy);
    void Stop();
    talvexhost::CMqttClient& Client() { return m_client; }
    CHeartbeat& Heartbeat() { return m_heartbeat; }

private:
    struct _stMachine {
        bool bOnline = false;
        int64_t nSince = 0;            // of the connection it is online with
        std::vector<std::string> vecLabels;
        std::string strVersion;
        int64_t nFirstSeenMs = 0;
    };

    void OnMessage(const std::string& strTopic, const std::string& strPayload);
    // Each returns false when what it had to store could not be.
    bool OnStatus(const std::string& strId, const std::string& strPayload);
    bool OnKey(const std::string& strId, const std::string& strPayload);
    bool OnHunt(const std::string& strPayload);
    bool OnStop(const std::string& strPayload);
    bool SaveMachine(const std::string& strId, const _stMachine& machine);
    // Relays the live hunts `strId` has not finished, each once for its current connection,
    // adding the machine to mapPublished[hunt] for each hunt published to it.
    void RelayTo(const std::string& strId, const _stMachine& machine,
                 const std::vector<std::shared_ptr<const _stHunt>>& vecHunts,
                 std::map<std::string, std::vector<std::string>>& mapPublished);
    // Records the deliveries RelayTo published, one transaction a hunt.
    void RecordDelivered(const std::map<std::string, std::vector<std::string>>& mapPublished);
    // Forgets, once a minute, the relays of hunts no longer live.
    void PruneRelayed(const std::vector<std::shared_ptr<const _stHunt>>& vecLive, int64_t nNowMs);
    // Publishes the service's word, retained, on `strTopic`.
    void Say(const std::string& strTopic, const std::string& strHunt, const std::string& strState,
             const std::string& strText);
    void RefuseHunt(const std::string& strNonce, const std::string& strOperator, const std::string& strReason);

    const _stFleetdSettings& m_settings;
    CFleetStore& m_store;
    talvexhost::CFleetPolicy m_policy;
    talvexhost::CMqttClient m_client;
    // Touched on the network thread only.
    std::map<std::string, _stMachine> m_mapMachines;
    // (hunt, machine) -> the connection ("since") it was last relayed on.
    std::map<std::pair<std::string, std::string>, int64_t> m_mapRelayed;
    int64_t m_nPrunedMs = 0;  // when m_mapRelayed last lost the hunts no longer live
    std::map<std::string, std::string> m_mapKeyDiffers;  // machines whose broker key differs, as reported
    // trust_on_first_use: the latest presence of each machine no key is pinned for yet.
    std::map<std::string, std::string> m_mapAwaitingPin;
    // On the presence connection, so that a tick comes back behind the presence before it.
    CHeartbeat m_heartbeat{m_settings.strClientId, m_store, m_client};
};

}  // namespace talvexfleetd
