// One host per state directory, and one per client id on a broker: a second host with either
// would take the other's files, or knock it off the broker again and again, with no reason
// given by the broker. Both locks are held until the process ends and go with it, however
// it ends.
#pragma once

#include <string>
#include <vector>

#include "hostagent/fleetlib/MqttClient.h"

namespace talvexhost {

// Locks (flock) <strStateDir>/lock, and in `strLockDir` a file named after `strClientId` on
// each address each of `vecBrokers` resolves to, with its port: "localhost" and "127.0.0.1"
// are one broker, and so are two lists that share a node. Both directories are trusted paths,
// made when missing, so no other user can take a lock's name first. False with the reason,
// naming the client id, when another process holds any of them, or a directory is refused. A
// name that does not resolve now is locked as it is written.
bool LockInstance(const std::string& strStateDir, const std::string& strLockDir, const std::string& strClientId,
                  const std::vector<_stMqttEndpoint>& vecBrokers, std::string& strWhy);

// The addresses `strHost` resolves to, each as "ADDR:PORT" ("[ADDR]:PORT" for IPv6), sorted,
// each once; "HOST:PORT" alone when it does not resolve.
std::vector<std::string> BrokerAddresses(const std::string& strHost, int nPort);

}  // namespace talvexhost
