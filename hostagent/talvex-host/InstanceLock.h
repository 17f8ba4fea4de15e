// One host per state directory, and one per client id on a broker: a second host with either
// would take the other's files, or knock it off the broker again and again, with no reason
// given by the broker. Both locks are held until the process ends and go with it, however
// it ends.
#pragma once

#include <string>

namespace talvexhost {

// Locks (flock) <strStateDir>/lock, and in `strLockDir` a file named after `strClientId` on
// `strBroker` (HOST:PORT); both directories are trusted paths, made when missing, so no other
// user can take a lock's name first. False with the reason, naming the client id, when another
// process holds either, or a directory is refused.
bool LockInstance(const std::string& strStateDir, const std::string& strLockDir, const std::string& strClientId,
                  const std::string& strBroker, std::string& strWhy);

}  // namespace talvexhost
