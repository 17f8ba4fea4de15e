// The module's check commands by name, in the groups an operators' policy allows them by:
// "inspect" (view, exist, md5, simple_ps and the shell diagnostics), "transfer" (getfile,
// downfile), "agent" (the commands on the agent itself, uninstall included) and "modules" (the
// sub-module commands). The host's policy reads them; talvex-ctl refuses a command that is
// none of them before it sends anything.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace talvexhost {

struct _stCommandGroup {
    const char* pszName;
    std::set<std::string> setCommands;
};

const std::vector<_stCommandGroup>& CommandGroups();

// Whether the module has a command of this name (the groups list every one).
bool IsCommandName(const std::string& strName);

}  // namespace talvexhost
