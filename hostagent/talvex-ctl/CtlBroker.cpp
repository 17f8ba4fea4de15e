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

}  // namespace talvexctl
