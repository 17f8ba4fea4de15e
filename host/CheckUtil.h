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
    // Fetches `url` into `path`; `nLimitMs` is the time limit, `nCode` the download kind (1 to 5).
    static bool DownloadFileWithCode(const std::string& url, const std::string& path, int nLimitMs, int nCode);
    // Unpacks the zip archive into `dir`; entries that would land outside `dir` fail the unpack.
    static bool unzipFile(const std::string& zip, const std::string& dir);
    // Uploads a local file to the server.
    static bool SendDataFile(const std::string& path);
    // Uploads a text to the server.
    static bool SendDataBuffer(const std::string& text);
};
