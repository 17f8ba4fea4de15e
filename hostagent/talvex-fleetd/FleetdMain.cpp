// talvex-fleetd: the fleet service. It keeps the fleet's presence, the hunts operators hand
// in and the machines' verified answers in its database, and relays each live hunt's
// envelope, as its operator signed it, to every machine the hunt targets as that machine
// comes online. It holds no key that can command a machine: a host checks every envelope's
// signature itself, so a service taken over can withhold or delay a hunt, never make one.
#include <poll.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostagent/fleetlib/CommandLine.h"
#include "hostagent/fleetlib/Location.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/fleetlib/StopSignals.h"
#include "hostagent/talvex-fleetd/FleetStore.h"
#include "hostagent/talvex-fleetd/FleetdSettings.h"
#include "hostagent/talvex-fleetd/Ingest.h"
#include "hostagent/talvex-fleetd/Relay.h"

using namespace talvexhost;
using namespace talvexfleetd;

namespace {

// A database that cannot be opened may come back (a server starting late): the unit starts
// the service again, unlike after a setup it refused.
const int kExitDatabase = 1;

void PrintHelp()
{
    const std::string strText =
        "Usage: talvex-fleetd [--settings FILE] [--check-config]\n"
        "\n"
        "The fleet service: keeps the machines' presence, the hunts operators hand in on\n"
        "talvex/fleetd/hunts and the answers the machines sign in its database, and relays each\n"
        "live hunt's envelope, unchanged, to every machine it targets as the machine comes\n"
        "online. It runs until SIGTERM or SIGINT.\n"
        "\n"
        "  --settings FILE   the settings (default: " + DefaultSettingsPath() + ")\n"
        "  --check-config    read the settings, the operators, the known machines and the\n"
        "                    database, say what is wrong, and exit (0: all sound)\n"
        "  --help            this text\n"
        "  --version         the program's version\n"
        "\n"
        "Settings (KEY = DEFAULT):\n" + SettingsHelp() +
        "\n"
        "Exit 0 after a stop signal, 1 when the database cannot be opened, 2 on a usage error or\n"
        "settings, operators or known machines it refuses.\n";
    fputs(strText.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    SetProgramName("talvex-fleetd");
    std::string strSettingsFile;
    bool bCheckConfig = false;
    _stCommandLine line;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                          {TextFlag("--settings", strSettingsFile), SwitchFlag("--check-config", bCheckConfig)}, {},
                          line)) {
        return kExitSetupError;
    }
    if (line.bHelp) {
        PrintHelp();
        return 0;
    }
    if (line.bVersion) {
        PrintVersion("talvex-fleetd");
        return 0;
    }
    if (strSettingsFile.empty()) {
        strSettingsFile = DefaultSettingsPath();
    }
    _stFleetdSettings settings = DefaultSettings();
    std::string strWhy;
    if (!LoadFleetdSettings(strSettingsFile, settings, strWhy)) {
        Report(strWhy);
        return kExitSetupError;
    }
    _stMqttEndpoint endpoint;
    ParseMqttUrl(settings.strMqttUrl, endpoint, strWhy);
    CFleetStore store;
    CRelay relay(settings, store);
    if (!relay.LoadOperators(strWhy)) {
        Report("operators refused: " + strWhy);
        return kExitSetupError;
    }
    if (!store.Open(settings, strWhy)) {
        Report(strWhy);
        return strWhy.find("known machines") != std::string::npos || strWhy.find(settings.strKnownMachines) == 0
                   ? kExitSetupError
                   : kExitDatabase;
    }
    if (bCheckConfig) {
        fputs("settings, operators, known machines and database are sound\n", stdout);
        return 0;
    }
    if (!InstallSignalHandlers()) {
        Report("cannot install the signal handlers");
        return kExitSetupError;
    }
    CIngest ingest(settings, store);
    if (!relay.Start(endpoint, strWhy) || !ingest.Start(endpoint, strWhy)) {
        Report(strWhy);
        return kExitSetupError;
    }
    Report("database " + settings.strDb + ", " + std::to_string(settings.nReaders) + " answer readers");
    bool bReady = false;
    while (!StopRequested()) {
        if (!bReady && ingest.AllSubscribed() && relay.Client().WaitSubscribed(0)) {
            bReady = true;
            Report("ready: subscribed to presence, keys, hunts and answers");
        }
        relay.Heartbeat().Tick();
        pollfd wake{WakeFd(), POLLIN, 0};
        if (poll(&wake, 1, 1000) > 0) {
            DrainWakeups();
        }
    }
    ingest.Stop();
    relay.Stop();
    Report("stopped");
    return 0;
}
