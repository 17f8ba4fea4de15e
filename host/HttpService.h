// The host's HTTP service.
#pragma once

#include <string>

class IHttpService {
public:
    // Fetches `url` into `text`. `nLimitMs` is the transfer's time limit in milliseconds.
    virtual bool DownloadToString(const std::string& url, std::string& text, int nLimitMs, int a, int b, int c) = 0;
    // Fetches `url` into the file `path`: written beside it and renamed over it only when
    // complete, so a failed download leaves no partial file and an earlier file untouched.
    virtual bool DownloadFile(const std::string& url, const std::string& path, int nLimitMs, int a, int b, int c) = 0;

protected:
    ~IHttpService() = default;
};

IHttpService* GetHttpInstance();
