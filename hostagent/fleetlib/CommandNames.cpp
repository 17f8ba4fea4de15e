// The command names.
#include "hostagent/fleetlib/CommandNames.h"

namespace talvexhost {

const std::vector<_stCommandGroup>& CommandGroups()
{
    static const std::vector<_stCommandGroup> s_vecGroups = {
        {"inspect", {"view", "exist", "md5", "simple_ps", "ifconfig", "netstat", "ls", "last", "lsmod", "docker_ps",
                     "ps", "locale", "fd", "dpkg", "rpm", "df", "lsattr", "dmesg", "top"}},
        {"transfer", {"getfile", "downfile"}},
        {"agent", {"getpid", "kill", "dump", "stop", "threads_info", "sync_conf", "checkupdateproc", "clear_trace",
                   "uninstall"}},
        {"modules", {"modinstex", "modremoveex", "modexeoutex", "modinst", "modremove", "modexeout"}},
    };
    return s_vecGroups;
}

bool IsCommandName(const std::string& strName)
{
    for (const _stCommandGroup& group : CommandGroups()) {
        if (group.setCommands.count(strName) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace talvexhost
