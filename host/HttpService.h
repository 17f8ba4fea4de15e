// The host's HTTP service.
#pragma once

#include <string>

// How a download ended. A download that ran out of room (over the host's max_download_mb
// cap, or the disk full) would do so again: the caller must not fetch it once more, in any form.
enum _enDownloadResult {
    DOWNLOAD_OK = 0,
    DOWNLOAD_FAILED,     // unreachable, an HTTP error, a time-out, a path refused
    DOWNLOAD_TOO_LARGE,  // Content-Length, or the body as it came, over max_download_mb
    DOWNLOAD_NO_SPACE,   // the disk (or quota) full while writing
};

// Speaks http and https only (also after a redirect), checks certificates, and fails on
// an HTTP error status (404, 500). `nLimitMs` is the whole transfer's time limit in
// milliseconds (0 or below: none); the three trailing numbers are accepted as the module
// passes them and change nothing. No body is taken past the host's max_download_mb setting:
// one that declares more is refused before any of it is read, one that grows past it is
// cut there; each with a level-2 line saying which.
class IHttpService {
public:
    // Fetches `url` into `text` (emptied on failure); a body over 100 MiB is refused.
    virtual bool DownloadToString(const std::string& url, std::string& text, int nLimitMs, int a, int b, int c) = 0;
    // Fetches `url` into the file `path`: written beside it and renamed over it only when
    // complete, so a failed download leaves no partial file and an earlier file untouched.
    // Missing directories of `path` are made (mode 0700) and, when it fails, removed again.
    // A file that is replaced keeps its mode and owner.
    virtual bool DownloadFile(const std::string& url, const std::string& path, int nLimitMs, int a, int b, int c) = 0;
    // Fetches `url` into a file this process creates fresh at `path` (O_EXCL, owned by the
    // agent's user, exactly `nMode`, e.g. 0600 for a package or 0700 for a script), so that
    // nobody else can have a hold on it. The directory of `path` must exist and pass
    // orv::CTrustedPath; it is opened once and the rest is DownloadFreshAt on it. On
    // DOWNLOAD_OK `*pnFd` is a read-only descriptor of the complete file at offset 0, which
    // the caller closes (orv::CFileUtil::CloseFd) and verifies, unpacks or runs instead of the
    // path; on any failure nothing is left at `path` and `*pnFd` is -1.
    virtual _enDownloadResult DownloadFresh(const std::string& url, const std::string& path, int nLimitMs,
                                            unsigned nMode, int* pnFd) = 0;
    // DownloadFresh into the entry `strName` (one path component) of the directory `nDirFd`,
    // a descriptor the caller checked and holds: whatever is at the name (a leftover) is
    // unlinked first, never written through, and the file is created, written and read back
    // relative to the descriptor alone (openat, O_CREAT | O_EXCL | O_NOFOLLOW), so it lands in
    // the directory that was checked whatever its path leads to by now. `strShown` is the path
    // that log lines and the "downloaded" step name.
    virtual _enDownloadResult DownloadFreshAt(const std::string& url, int nDirFd, const std::string& strName,
                                              const std::string& strShown, int nLimitMs, unsigned nMode,
                                              int* pnFd) = 0;

protected:
    ~IHttpService() = default;
};

// The host's one instance; never null.
IHttpService* GetHttpInstance();
