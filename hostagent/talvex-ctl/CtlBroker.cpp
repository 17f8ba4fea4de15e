// The first connect to the broker, shared by the subcommands that use one.
#include <algorithm>
#include <cstdio>

#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

std::string BrokerUnreachable(const _stCtlOptions& options, talvexhost::CMqttClient& client)
{
    if (client.WaitFirstOutcome(static_cast<int>(options.dConnectTimeout * 1000))) {
        return std::string();
    }
    std::string strReason = client.LastError();
    if (strReason.empty()) {
        // Nothing failed: the address drops packets, or something accepted the connection
        // and never answered the MQTT connect.
        char szSeconds[32];
        snprintf(szSeconds, sizeof(szSeconds), "%g", options.dConnectTimeout);
        strReason = std::string("no answer within ") + szSeconds + " s";
    }
    return "cannot reach the broker at " + options.strUrl + ": " + strReason;
}

std::string CountFleet(talvexhost::CMqttClient& client, CInbox& inbox, CPresence& presence,
                       std::chrono::steady_clock::time_point deadline, std::vector<CInbox::_stMessage>& vecOther)
{
    if (!presence.KeysToCount()) {
        return std::string();
    }
    // Each machine keeps its key beside its presence: a key without presence is a presence
    // the broker did not hand over. QoS 0, like presence, so that no queue drops them.
    const char* const kKeys = "talvex/+/key";
    presence.CountKeys();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!client.Subscribe(kKeys, 0) || !client.WaitSubscribed(static_cast<int>(std::max<long long>(left.count(), 0)))) {
        return "the broker reports more retained messages than the presence read explains, and did not confirm the "
               "read of the keys that would tell which machines it left out";
    }
    const bool bWhole = GatherPresence(inbox, presence, deadline, vecOther);
    client.Unsubscribe(kKeys);
    return bWhole ? presence.Shortfall() : "the read of the machines' keys was cut short";
}

std::string ReadRetained(const _stCtlOptions& options, const std::string& strClientId,
                         const std::vector<std::string>& vecTopics, bool bCount, CPresence& presence,
                         std::vector<CInbox::_stMessage>& vecOther, std::string& strDoubt)
{
    std::vector<talvexhost::_stMqttEndpoint> vecBrokers;
    std::string strWhy;
    if (!talvexhost::ParseMqttUrls(options.strUrl, vecBrokers, strWhy)) {
        return strWhy;
    }
    CInbox inbox;
    talvexhost::CMqttClient client;
    client.SetReportFirstConnect(false);
    client.SetReportEarlyFailures(false);
    if (!client.Start(
            vecBrokers, strClientId, false, options.settings,
            [&inbox](const std::string& strTopic, const std::string& strPayload, bool) {
                inbox.Push(strTopic, strPayload);
            },
            [&client, &vecTopics, bCount] {
                // QoS 0: retained messages come all at once, more than a broker queues for a
                // client (Mosquitto: 1000 by default), and at QoS 0 none waits in that queue.
                for (const std::string& strTopic : vecTopics) {
                    client.Subscribe(strTopic, 0);
                }
                if (bCount) {
                    client.Subscribe(kRetainedCountTopic, 0);
                }
            },
            strWhy)) {
        return strWhy;
    }
    strWhy = BrokerUnreachable(options, client);
    const int nWaitMs = static_cast<int>(options.dWaitSeconds * 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    // A read that a lost connection cut short is read again: the retained messages come
    // again with the new subscriptions.
    while (strWhy.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!client.WaitSubscribed(static_cast<int>(std::max<long long>(left.count(), 0)))) {
            strWhy = "the broker did not confirm the subscriptions within the wait";
            break;
        }
        const unsigned long nConnects = client.Connects();
        const bool bWhole = GatherPresence(inbox, presence, deadline, vecOther);
        if (client.Connects() != nConnects || !client.IsConnected()) {
            continue;
        }
        strDoubt = !bWhole ? std::string("the read of presence was cut short")
                   : bCount ? CountFleet(client, inbox, presence, deadline, vecOther)
                            : std::string();
        break;
    }
    client.Stop(0);
    return strWhy;
}

}  // namespace talvexctl
