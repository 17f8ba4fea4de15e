// Machine ids name the topic levels "talvex/<id>/..." on every broker a fleet may use. Some
// brokers rewrite or match characters that plain MQTT leaves alone (one maps "." to "/", and
// takes "*" as a wildcard), so an id is kept to what all of them pass through unchanged:
// 1 to 64 of A-Z a-z 0-9 "_" "-". "all" is such an id, yet names the whole fleet: whoever
// takes ids from people refuses it as well.
#pragma once

#include <string>

namespace talvexhost {

const size_t kMaxMachineIdLength = 64;

bool IsMachineId(const std::string& strId);

// Empty when `strId` is a machine id; otherwise why not, for the person who wrote it: the
// first character that cannot stand in one (or the length), and an id to use instead, as in
// "\".\" cannot stand in a machine id (...); use letters, digits, \"_\" or \"-\", such as \"web-1\"".
std::string MachineIdProblem(const std::string& strId);

}  // namespace talvexhost
