// talvex-ctl check: one T_MSG_CHECK to the machines of --to, and their answers.
//
// The check carries a request id of its own, so that only its answers are counted, each
// machine once; the session is kept by the broker while the command runs, so a broker
// restart in the middle loses no answer, and discarded at the end.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "host/orv/StringUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-ctl/Collector.h"
#include "hostagent/talvex-ctl/Ctl.h"
#include "hostagent/talvex-host/Codec.h"
#include "hostagent/talvex-host/MqttClient.h"
#include "hostagent/talvex-host/Options.h"
#include "hostagent/talvex-host/Report.h"
#include "hostagent/talvex-host/Signals.h"

using namespace talvexhost;

namespace talvexctl {

namespace {

// The machines named by --to; empty for all. False (reported) on a name no topic can carry.
bool ParseTargets(const std::string& strTo, std::vector<std::string>& vecIds)
{
    if (strTo == "all") {
        return true;
    }
    std::set<std::string> setSeen;
    for (const std::string& strId : orv::CStringUtil::stringSplit(strTo, ",", false)) {
        if (!IsPlainTopicLevel(strId) || strId == "all") {
            Report("--to: \"" + strId + "\" is not a machine id");
            return false;
        }
        if (setSeen.insert(strId).second) {
            vecIds.push_back(strId);
        }
    }
    return true;
}

// Digits only: the module passes cmd_idx through unchanged, and a server's own ids are numbers.
bool NewRequestId(std::string& strId)
{
    unsigned char szRandom[8];
    const int nFd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool bOk = nFd >= 0 && read(nFd, szRandom, sizeof(szRandom)) == static_cast<ssize_t>(sizeof(szRandom));
    if (nFd >= 0) {
        close(nFd);
    }
    if (!bOk) {
        return false;
    }
    unsigned long long n = 0;
    for (const unsigned char c : szRandom) {
        n = (n << 8) | c;
    }
    strId = std::to_string(n);
    return true;
}

// Connects once more under the same id with a clean session, so that the broker forgets the
// one this run kept.
void DiscardSession(const _stMqttEndpoint& endpoint, const std::string& strClientId,
                    const hostagent::_stHostSettings& settings)
{
    CMqttClient client;
    client.SetReportFirstConnect(false);
    std::string strWhy;
    if (client.Start(endpoint, strClientId, false, settings, nullptr, nullptr, strWhy)) {
        client.WaitConnected(2000);
        client.Stop(0);
    }
}

}  // namespace

int RunCheck(const _stCtlOptions& options, const std::vector<std::string>& vecArgs)
{
    if (vecArgs.empty() || vecArgs.size() > 4 || options.strUrl.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    hostagent::_stHostSettings settings;
    _stMqttEndpoint endpoint;
    std::vector<std::string> vecIds;
    std::string strWhy;
    std::string strCmdIdx;
    if ((!options.strSettingsFile.empty() && !LoadSettingsFile(options.strSettingsFile, settings)) ||
        !ParseTargets(options.strTo, vecIds)) {
        return kExitUsage;
    }
    if (!ParseMqttUrl(options.strUrl, endpoint, strWhy)) {
        Report(strWhy);
        return kExitUsage;
    }
    if (!NewRequestId(strCmdIdx) || !InstallSignalHandlers()) {
        Report("cannot set up the request");
        return kExitUsage;
    }

    CCollector collector(vecIds, strCmdIdx);
    const std::string strClientId = "talvex-ctl-" + strCmdIdx;
    CMqttClient client;
    client.SetReportFirstConnect(false);
    const bool bStarted = client.Start(
        endpoint, strClientId, true, settings,
        [&collector](const std::string& strTopic, const std::string& strPayload, bool) {
            collector.OnMessage(strTopic, strPayload);
        },
        [&client, &vecIds] {
            if (vecIds.empty()) {
                client.Subscribe("talvex/+/out/+");
            }
            for (const std::string& strId : vecIds) {
                client.Subscribe("talvex/" + strId + "/out/+");
            }
        },
        strWhy);
    if (!bStarted) {
        Report(strWhy);
        return kExitUsage;
    }
    // The check goes out once the broker confirmed the subscriptions, so that no answer can
    // come before they are in place.
    const std::string strBody = CheckBody(vecArgs, strCmdIdx);
    if (client.WaitSubscribed(static_cast<int>(options.dWaitSeconds * 1000))) {
        if (vecIds.empty()) {
            client.Publish("talvex/all/in/T_MSG_CHECK", strBody);
        }
        for (const std::string& strId : vecIds) {
            client.Publish("talvex/" + strId + "/in/T_MSG_CHECK", strBody);
        }
        collector.Wait(options.dWaitSeconds);
    }
    client.Stop(0);
    DiscardSession(endpoint, strClientId, settings);
    return collector.Finish();
}

}  // namespace talvexctl
