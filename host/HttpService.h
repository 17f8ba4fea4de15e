// The host's HTTP service.
#pragma once

#include <string>

// Speaks http and https only (also after a redirect), checks certificates, and fails on
// an HTTP error status (404, 500). `nLimitMs` is the whole transfer's time limit in
// milliseconds (0 or below: none); the three trailing numbers are accepted as the module
// passes them and change nothing.
class IHttpService {
public:
    // Fetches `url` into `text` (emptied on failure); a body over 100 MiB is refused.
    virtual bool DownloadToString(const std::string& url, std::string& text, int nLimitMs, int a, int b, int c) = 0;
    // Fetches `url` into the file `path`: written beside it and renamed over it only when
    // complete, so a failed download leaves no partial file and an earlier file untouched.
    // Missing directories of `path` are made (mode 0700) and, when it fails, removed again.
    // A file that is replaced keeps its mode and owner.
    virtual bool DownloadFile(const std::string& url, const std::string& path, int nLimitMs, int a, int b, int c) = 0;

protected:
    ~IHttpService() = default;
};

// The host's one instance; never null.
IHttpService* GetHttpInstance();
