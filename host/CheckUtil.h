// Host helpers for the check module: agent directory, downloads, unpacking and the
// file-transfer channel to the server.
#pragma once

#include <string>

class CCheckUtil {
public:
    // The agent's install directory, two levels above the application directory; no trailing slash.
    static std::string GetDroviDir();
    // The download base URL, ending in "/".
    static std::string GetDownLoadPlatformUrl();
    // Fetches `url` into `path` through the HTTP service: `nLimitMs` is the transfer's time
    // limit in milliseconds, `nCode` the download kind (1 to 5, all fetched alike). A
    // failed download leaves no partial file and an earlier file at `path` untouched.
    static bool DownloadFileWithCode(const std::string& url, const std::string& path, int nLimitMs, int nCode);
    // Whether `path` (a module directory, the directory a download goes to, an archive or a
    // script) may hold code that the agent runs: it is a directory or a regular file that
    // passes orv::CTrustedPath, as does every directory above it and every link on the way.
    // When not, one level-2 line gives the refusal ("refusing PATH: COMPONENT is ...").
    static bool IsAgentOwned(const std::string& path);
    // Unpacks the zip archive into `dir`; entries that would land outside `dir` fail the
    // unpack and nothing outside it is written (orv::CZipUtil::miniUnzip).
    static bool unzipFile(const std::string& zip, const std::string& dir);
    // Uploads a local regular file to the server; false when it cannot be read to its end
    // or the channel cannot take it. The upload is complete when this returns true.
    // `nLimit` caps the bytes read (below 0: no cap): files under /proc report size 0 and
    // some never end (/proc/self/pagemap), so past the cap the copy stops and fails, with
    // *pnSizeReached (when given) the size reached, greater than `nLimit`; else it is 0.
    static bool SendDataFile(const std::string& path, long long nLimit = -1, long long* pnSizeReached = nullptr);
    // Uploads a text to the server; false when the channel cannot take it.
    static bool SendDataBuffer(const std::string& text);

    // The update server's host name, with ":port" when it has one (the uninstall script is
    // fetched from there).
    static std::string GetUpdateServerHost();
};
