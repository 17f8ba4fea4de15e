// The fleet service's database as talvex-ctl reads it: opened read-only, for hunt and
// machines --db, so that nothing talvex-ctl does can change what the service keeps.
#pragma once

#include <memory>
#include <string>

#include "hostagent/fleetdb/FleetDb.h"
#include "hostagent/talvex-ctl/Ctl.h"

namespace talvexctl {

// The database of --db (or fleetd_db), read-only; false, reported with `strWord` (what wanted
// it), when none is named, the file is not there or cannot be read, or it is no fleet database.
bool OpenServiceDb(const _stCtlOptions& options, const std::string& strWord,
                   std::unique_ptr<talvexfleetd::IFleetDb>& db);

}  // namespace talvexctl
