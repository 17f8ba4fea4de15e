// The fleet service's settings: one INI file without sections, /etc/talvex/fleetd.ini when
// installed (a file in the build tree's fleetd/ directory otherwise), held to what the host
// holds its settings to: a trusted path, and readable by its owner only when it holds a
// password.
#pragma once

#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"

namespace talvexfleetd {

struct _stFleetdSettings {
    std::string strMqttUrl;
    // The broker login and TLS files, in the fields the MQTT client reads.
    hostagent::_stHostSettings mqtt;
    std::string strDb;               // a SQLite file or a postgresql:// URL
    std::string strDbPassword;
    std::string strKnownMachines;    // the pinned machine keys, as `talvex-ctl trust` writes them
    std::string strOperators;        // the operators whose hunts are taken, as the host's policy file
    bool bTrustOnFirstUse = false;
    std::string strClientId = "talvex-fleetd";
    std::string strShareGroup = "fleetd";
    int nReaders = 4;                // connections reading answers, each verifying on its own thread
};

// The settings file read when no --settings is given, and the defaults of the paths in it.
std::string DefaultSettingsPath();
_stFleetdSettings DefaultSettings();

// The keys, their defaults and meanings, a line each as --help lists them.
std::string SettingsHelp();

// Applies the file over `settings`; false with the reason on a file that is not trusted, an
// unknown key, a value that cannot be one, or a password in a file others may read.
bool LoadFleetdSettings(const std::string& strPath, _stFleetdSettings& settings, std::string& strWhy);

}  // namespace talvexfleetd
