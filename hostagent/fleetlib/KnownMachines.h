// The machines an operator trusts (and the fleet service with them): a text file with one "ID PUBLIC_KEY_BASE64" a line (the
// raw 32 bytes of the machine's Ed25519 key), blank lines and "#" comments allowed. Only an
// answer signed by the key pinned here for its machine is ever printed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hostagent/fleetlib/Ed25519Key.h"

namespace talvexhost {

// Creates each missing directory above `strPath` with mode 0700: what is kept there (an
// operator key, the pinned machine keys) is its user's alone. False with the reason.
bool MakeParentDirs(const std::string& strPath, std::string& strWhy);

class CKnownMachines {
public:
    // Reads the file; a missing file is an empty one. False with the reason on a line that is
    // not "ID KEY", an id given twice or a key that is not one (or a weak one), and for a file
    // or directory that someone else could change (as the host checks its trusted files).
    bool Load(const std::string& strPath, std::string& strWhy);
    // The pinned key of `strId`, or null.
    const CEd25519Key* Find(const std::string& strId) const;
    // The machines pinned, sorted.
    std::vector<std::string> Ids() const;
    // Pins `key` for `strId`, in place of an earlier one, and writes the file anew (to a
    // temporary file renamed over it, so that a reader never sees half of it); its directory
    // is created (mode 0700) when missing.
    bool Pin(const std::string& strId, const CEd25519Key& key, std::string& strWhy);

private:
    std::string m_strPath;
    std::vector<std::string> m_vecLines;  // as read, so that comments survive a Pin
    std::map<std::string, CEd25519Key> m_mapKeys;
};

}  // namespace talvexhost
