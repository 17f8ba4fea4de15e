// Files the program trusts (its settings, keys, the lists of who may do what) are checked
// before use, as sshd checks its own: what someone other than the file's owner may change,
// or a secret someone else may read, is refused, and so is anything but a plain file (a FIFO
// would hold the program at open or read for ever).
#pragma once

#include <sys/stat.h>

#include <string>

namespace talvexhost {

enum _enFileTrust {
    FILE_TRUST_CONTENT,  // what it says is believed: only its owner may change it
    FILE_TRUST_SECRET,   // it holds a secret as well: nobody else may read it either
};

// Checks a file opened by the caller: a regular file, owned by root or by this process's
// user, not writable by group or others, and with FILE_TRUST_SECRET not readable by them.
// False with `strWhy` naming `strPath` and, for a mode that is too open, the mode.
bool CheckOpenFile(int nFd, const std::string& strPath, _enFileTrust enTrust, std::string& strWhy);

// Opens `strPath` for reading without waiting on a FIFO and checks what was opened, so the
// bytes read are those of the file checked. The descriptor (close-on-exec), or -1 with
// `strWhy` as CheckOpenFile gives it (or why it cannot be opened).
int OpenTrustedFile(const std::string& strPath, _enFileTrust enTrust, std::string& strWhy);

// The same check, for a file that another part of the program reads later by its path.
bool CheckTrustedFile(const std::string& strPath, _enFileTrust enTrust, std::string& strWhy);

}  // namespace talvexhost
