// Opening a path the agent trusts. The agent runs as root beside other users' accounts, so
// a path is only as safe as every directory on it: whoever may change one of them may put
// what they like below it. A trusted path is therefore resolved from a trusted anchor (`/`
// or a directory descriptor already checked) one component at a time, never following a
// link the kernel would follow by itself, and every component is checked on the descriptor
// that was opened for it. What the caller gets is that descriptor: it reads, writes, runs or
// walks on from it, and never looks the name up again.
#pragma once

#include <sys/types.h>

#include <string>

namespace orv {

// What the last component must be.
enum _enTrustedKind {
    TRUSTED_DIR,     // a directory; the descriptor is opened O_RDONLY | O_DIRECTORY
    TRUSTED_ANCHOR,  // the same, to open names below it with OpenAt: a sticky directory others
                     // may write (/tmp) passes, as every entry opened below it is checked
    TRUSTED_FILE,    // a regular file whose content is believed
    TRUSTED_SECRET,  // a regular file that holds a secret: nobody but its owner may read it
    TRUSTED_ENTRY,   // a directory or a regular file (a path that may hold code the agent runs)
};

// How to open it. The defaults read an existing file or directory.
struct _stTrustedOpen {
    _enTrustedKind enKind = TRUSTED_FILE;
    // For a file: O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT (made with `nMode`), O_EXCL,
    // O_TRUNC (applied only once the file passed) and O_APPEND. For a directory, O_CREAT
    // makes the last component when it is missing. O_NOFOLLOW: the last component may not
    // be a symbolic link, even one that would pass. O_NONBLOCK stays set on the descriptor
    // only when asked for (the open itself never waits: a FIFO is refused, not waited on).
    int nOpenFlags = 0;
    // Directories missing on the way are made, owned by the agent's user, with `nDirMode` (so
    // is the last one with TRUSTED_DIR and O_CREAT).
    bool bMakeDirs = false;
    // The mode of a file created at the last component.
    mode_t nMode = 0600;
    // The mode of directories made (never writable by group or others).
    mode_t nDirMode = 0700;
};

// The rule for every component, the anchor included: a directory, a link or the last
// component must be owned by root or by the user the agent runs as, and nobody else (group
// or others) may write to it. A directory with the sticky bit that others may write (such
// as /tmp) is passed through, since then only the owner of an entry can move or replace it,
// and the entry is checked next; it is never the last component. A symbolic link is
// followed when it passes, and its target is walked in the same way from `/` or from the
// link's directory; `..` goes up to the directory walked through (or the anchor's parent,
// checked in turn). A TRUSTED_FILE or TRUSTED_SECRET is a regular file; a TRUSTED_SECRET is
// readable by its owner only.
class CTrustedPath {
public:
    // Opens `path` from `/` (a relative path from the working directory, whose own path is
    // walked from `/` as well). The descriptor (close-on-exec, never a controlling
    // terminal), or -1 with `strWhy` naming the path, the component at fault and why:
    // "refusing /tmp/u/web-1: /tmp/u is owned by uid 65534"; errno is then that of the step
    // that failed (ENOENT: something on the path is missing), or EPERM for a refusal.
    static int Open(const std::string& path, const _stTrustedOpen& how, std::string& strWhy);
    // Opens `strRel` below the directory `nDirFd`, a descriptor the caller checked (or got
    // from Open), whose path `strDirPath` names components in refusals. An absolute
    // `strRel` is walked from `/`.
    static int OpenAt(int nDirFd, const std::string& strDirPath, const std::string& strRel, const _stTrustedOpen& how,
                      std::string& strWhy);
    // Opens `path` as a TRUSTED_FILE or TRUSTED_SECRET and reads all of it (ReadAll) into
    // `out`; false with the refusal or why it cannot be read in `strWhy`.
    static bool ReadFile(const std::string& path, _enTrustedKind enKind, std::string& out, unsigned long long nLimit,
                         std::string& strWhy);
    // The check of TRUSTED_SECRET, for a file opened as TRUSTED_FILE that turns out to hold a
    // secret (a settings file with a password in it): false, with the refusal in `strWhy`,
    // when group or others may read it.
    static bool CheckSecret(int nFd, const std::string& path, std::string& strWhy);
    // Reads the whole file from `nFd` (from where it stands) into `out`, at most `nLimit`
    // bytes; false, with `out` empty and `strWhy` naming `path`, when it cannot be read or
    // holds more.
    static bool ReadAll(int nFd, const std::string& path, std::string& out, unsigned long long nLimit,
                        std::string& strWhy);
};

}  // namespace orv
