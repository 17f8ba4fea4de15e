// The first connect to the broker, shared by the subcommands that use one.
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

std::string ReadRetained(const _stCtlOptions& options, const std::string& strClientId,
                         const std::vector<std::string>& vecTopics, CPresence& presence,
                         std::vector<CInbox::_stMessage>& vecOther)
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
            [&client, &vecTopics] {
                for (const std::string& strTopic : vecTopics) {
                    client.Subscribe(strTopic);
                }
            },
            strWhy)) {
        return strWhy;
    }
    strWhy = BrokerUnreachable(options, client);
    const int nWaitMs = static_cast<int>(options.dWaitSeconds * 1000);
    if (strWhy.empty() && !client.WaitSubscribed(nWaitMs)) {
        strWhy = "the broker did not confirm the subscriptions within the wait";
    }
    if (strWhy.empty()) {
        GatherPresence(inbox, presence, std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs), vecOther);
    }
    client.Stop(0);
    return strWhy;
}

}  // namespace talvexctl
