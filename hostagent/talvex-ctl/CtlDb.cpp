// Opening the fleet service's database read-only.
#include "hostagent/talvex-ctl/CtlDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostagent/fleetlib/Report.h"

namespace talvexctl {

bool OpenServiceDb(const _stCtlOptions& options, const std::string& strWord,
                   std::unique_ptr<talvexfleetd::IFleetDb>& db)
{
    const std::string& strDb = options.strDb;
    if (strDb.empty()) {
        talvexhost::Report(strWord + " reads the fleet service's database: --db FILE (or fleetd_db in "
                           "~/.config/talvex/ctl.ini)");
        return false;
    }
    // A file is looked at first, so that a wrong path is named as such and not as whatever
    // the engine says of a file it cannot open.
    if (strDb.compare(0, 13, "postgresql://") != 0) {
        struct stat st;
        if (stat(strDb.c_str(), &st) != 0) {
            talvexhost::Report("the fleet database " + strDb + ": " + strerror(errno) +
                               (errno == ENOENT ? " (talvex-fleetd makes it where its db setting says)" : ""));
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            talvexhost::Report("the fleet database " + strDb + ": not a regular file");
            return false;
        }
        if (access(strDb.c_str(), R_OK) != 0) {
            talvexhost::Report("the fleet database " + strDb + ": " + strerror(errno));
            return false;
        }
    }
    std::string strWhy;
    if (!talvexfleetd::OpenFleetDb(strDb, std::string(), true, db, strWhy)) {
        talvexhost::Report("cannot open the fleet database " + strDb + ": " + strWhy);
        return false;
    }
    return true;
}

}  // namespace talvexctl
