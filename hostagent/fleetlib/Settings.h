// The settings table both programs read: the keys of the settings file, what each means and
// its default. The settings land in a hostagent::_stHostSettings (the host's live settings,
// which every transport shares, or talvex-ctl's own copy).
#pragma once

#include <string>
#include <vector>

#include "hostagent/hostlib/HostAgent.h"

namespace talvexhost {

// The keys the settings file takes, in the order --help lists them.
std::vector<std::string> SettingKeys();
// Every setting as --help lists it: "  key = default" and its meaning, indented, a line each;
// `strOutboxDefault` stands for outbox_dir's default, which depends on the sandbox.
std::string SettingsHelp(const std::string& strOutboxDefault);
// Applies the settings file over the defaults; unknown keys and sections are refused so that
// a misspelt key cannot silently leave a default in place. The file is opened as a trusted
// path (orv::CTrustedPath) and read once from that descriptor; one that holds mqtt_password
// must be readable by its owner only.
bool LoadSettingsFile(const std::string& strPath, hostagent::_stHostSettings& settings);

}  // namespace talvexhost
