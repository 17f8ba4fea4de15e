// The fleet service's database as talvex-ctl reads it: opened read-only, for hunt, machines
// --db and the presence a check waits by, so that nothing talvex-ctl does can change what the
// service keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

// The database of --db (or fleetd_db), read-only; false, reported with `strWord` (what wanted
// it), when none is named, the file is not there or cannot be read, or it is no fleet database.
bool OpenServiceDb(const _stCtlOptions& options, const std::string& strWord,
                   std::unique_ptr<talvexfleetd::IFleetDb>& db);

// How old the service's view of the fleet may be for a check to wait for the machines it has
// online. The service records a new time every 5 s while it keeps up with the broker; this
// leaves room for a busy service and for clocks some seconds apart (a PostgreSQL service on
// another machine records its own clock's time).
const int64_t kServiceCurrentMaxAgeMs = 30000;

// The machines as the service's database keeps them (online or not, version, labels: what
// its latest verified presence said), for a check to tell whom to wait for; false (reported)
// when the database cannot be opened or read. Warns of the machines the service pinned
// another key for than `known` does. `strDoubt`: empty when the service's view is current;
// else why it may not be the fleet as it is now (no service recorded a time it was current,
// or the latest is older than kServiceCurrentMaxAgeMs).
bool ReadServicePresence(const _stCtlOptions& options, const CKnownMachines& known, CPresence& presence,
                         std::string& strDoubt);

}  // namespace talvexctl
