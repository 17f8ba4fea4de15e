// Opening the fleet service's database read-only, and the fleet's presence as it keeps it.
#include "hostagent/talvex-ctl/CtlDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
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

namespace {

// Machines whose key the service pinned is not the one pinned here: their answers print only
// when signed by the key pinned here, so their silence may be that, and is explained first.
void ReportOtherPins(const std::vector<talvexfleetd::_stMachineRow>& vecMachines, const CKnownMachines& known)
{
    std::string strIds;
    size_t nDiffer = 0;
    for (const talvexfleetd::_stMachineRow& m : vecMachines) {
        const talvexhost::CEd25519Key* pPinned = known.Find(m.strId);
        if (pPinned == nullptr || m.strFingerprint.empty() || pPinned->Fingerprint() == m.strFingerprint) {
            continue;
        }
        if (++nDiffer <= 5) {
            strIds += (nDiffer == 1 ? "" : ", ") + m.strId;
        }
    }
    if (nDiffer != 0) {
        talvexhost::Report("the fleet service pinned another key than the one pinned here for " + std::to_string(nDiffer) +
                           " machine(s) (" + strIds + (nDiffer > 5 ? ", ..." : "") +
                           "): only answers signed by the key pinned here are printed");
    }
}

}  // namespace

bool ReadServicePresence(const _stCtlOptions& options, const CKnownMachines& known, CPresence& presence,
                         std::string& strDoubt)
{
    std::unique_ptr<talvexfleetd::IFleetDb> db;
    std::vector<talvexfleetd::_stMachineRow> vecMachines;
    std::vector<talvexfleetd::_stServiceRow> vecServices;
    std::string strWhy;
    if (!OpenServiceDb(options, "check", db)) {
        return false;
    }
    // The services' times first: a machine stored after them only makes the view newer.
    if (!db->Services(vecServices, strWhy) || !db->Machines(vecMachines, strWhy)) {
        talvexhost::Report("cannot read the fleet from " + options.strDb + ": " + strWhy);
        return false;
    }
    for (const talvexfleetd::_stMachineRow& m : vecMachines) {
        _stPresence p;
        p.strMachine = m.strId;
        p.strState = m.bOnline ? "online" : "offline";
        p.strVersion = m.strVersion;
        p.vecLabels = m.vecLabels;
        p.strFingerprint = m.strFingerprint;
        // The service stores only presence signed by the key it pinned.
        p.enSignature = talvexhost::PRESENCE_SIGNED;
        presence.Record(m.strId, p);
    }
    ReportOtherPins(vecMachines, known);
    // Several services on one database keep one fleet: the one most current tells.
    int64_t nCurrentMs = -1;
    for (const talvexfleetd::_stServiceRow& service : vecServices) {
        nCurrentMs = std::max(nCurrentMs, service.nCurrentMs);
    }
    const int64_t nAgeMs = talvexhost::UnixMillis() - nCurrentMs;
    if (nCurrentMs < 0) {
        strDoubt = "the fleet service's database " + options.strDb +
                   " records no time its view of the fleet was current (no talvex-fleetd has kept up with the broker "
                   "on it yet)";
    } else if (nAgeMs > kServiceCurrentMaxAgeMs) {
        strDoubt = "the fleet service's view of the fleet was last current at " + talvexhost::IsoTimeUtc(nCurrentMs) +
                   ", " + std::to_string(nAgeMs / 1000) + " s ago (more than " +
                   std::to_string(kServiceCurrentMaxAgeMs / 1000) +
                   " s): the service is stopped, cut off from the broker or behind, and machines that went offline "
                   "since are waited for as online";
    }
    return true;
}

}  // namespace talvexctl
