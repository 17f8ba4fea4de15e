// The stand-in host's HTTP service, through libcurl.
//
// Only http and https are spoken, also after a redirect; certificates are checked; an
// HTTP error status is a failure. A file download goes to a temporary file beside the
// destination and is renamed over it only when complete; missing directories on the way
// are made for it (mode 0700) and removed again when it fails.
#include "host/HttpService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "host/orv/Log.h"
#include "hostagent/hostlib/internal/Io.h"

namespace {

const char* const kLogFile = "HttpService";

// A text download is held in memory; past this it is refused rather than let a server
// fill the agent's memory.
const size_t kMaxTextBytes = 104857600;

const long kMaxRedirects = 5;

struct _stFileSink {
    int nFd = -1;
    bool bWriteFailed = false;
};

struct _stTextSink {
    std::string* pText = nullptr;
    bool bTooLarge = false;
};

size_t WriteToFile(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    _stFileSink* pSink = static_cast<_stFileSink*>(pUser);
    const size_t nLen = nSize * nCount;
    if (!hostagent::WriteAll(pSink->nFd, pData, nLen)) {
        pSink->bWriteFailed = true;
        return 0;  // anything short of nLen makes libcurl stop the transfer
    }
    return nLen;
}

size_t WriteToText(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    _stTextSink* pSink = static_cast<_stTextSink*>(pUser);
    const size_t nLen = nSize * nCount;
    if (pSink->pText->size() + nLen > kMaxTextBytes) {
        pSink->bTooLarge = true;
        return 0;
    }
    pSink->pText->append(pData, nLen);
    return nLen;
}

std::string DirName(const std::string& path)
{
    const size_t nSlash = path.find_last_of('/');
    if (nSlash == std::string::npos) {
        return ".";
    }
    return nSlash == 0 ? "/" : path.substr(0, nSlash);
}

// Makes the missing directories of `dir` with mode 0700, outermost first; those made are
// appended to `vecMade`. False when one cannot be made.
bool MakeMissingDirs(const std::string& dir, std::vector<std::string>& vecMade)
{
    struct stat st;
    if (dir.empty() || stat(dir.c_str(), &st) == 0) {
        return true;
    }
    const std::string strParent = DirName(dir);
    if (strParent != dir && !MakeMissingDirs(strParent, vecMade)) {
        return false;
    }
    if (mkdir(dir.c_str(), 0700) != 0) {
        return errno == EEXIST;
    }
    vecMade.push_back(dir);
    return true;
}

class CHttpService : public IHttpService {
public:
    bool DownloadToString(const std::string& url, std::string& text, int nLimitMs, int, int, int) override
    {
        text.clear();
        _stTextSink sink;
        sink.pText = &text;
        const bool bOk = Transfer(url, nLimitMs, &WriteToText, &sink);
        if (!bOk) {
            if (sink.bTooLarge) {
                Log(__LINE__, "download " + url + ": larger than " + std::to_string(kMaxTextBytes) + " bytes");
            }
            text.clear();
        }
        return bOk;
    }

    bool DownloadFile(const std::string& url, const std::string& path, int nLimitMs, int, int, int) override
    {
        if (path.empty()) {
            return false;
        }
        std::vector<std::string> vecMadeDirs;
        std::string strTemp = DirName(path) + "/.tvx-download-XXXXXX";
        _stFileSink sink;
        if (!MakeMissingDirs(DirName(path), vecMadeDirs)) {
            Log(__LINE__, "download " + url + ": cannot make the directory of " + path + ": " + strerror(errno));
        } else {
            sink.nFd = mkostemp(&strTemp[0], O_CLOEXEC);
        }
        if (sink.nFd < 0) {
            if (vecMadeDirs.empty()) {
                Log(__LINE__, "download " + url + ": cannot create a file beside " + path + ": " + strerror(errno));
            }
            RemoveDirs(vecMadeDirs);
            return false;
        }
        bool bOk = Transfer(url, nLimitMs, &WriteToFile, &sink) && !sink.bWriteFailed;
        if (sink.bWriteFailed) {
            Log(__LINE__, "download " + url + ": cannot write beside " + path);
        }
        if (bOk) {
            TakeOverMode(path, sink.nFd);
            bOk = fsync(sink.nFd) == 0;
        }
        bOk = close(sink.nFd) == 0 && bOk;
        if (bOk && rename(strTemp.c_str(), path.c_str()) != 0) {
            Log(__LINE__, "download " + url + ": cannot store it as " + path + ": " + strerror(errno));
            bOk = false;
        }
        if (!bOk) {
            unlink(strTemp.c_str());
            RemoveDirs(vecMadeDirs);
        }
        return bOk;
    }

private:
    // Directories a failed download made are taken away again, innermost first.
    static void RemoveDirs(const std::vector<std::string>& vecDirs)
    {
        for (auto it = vecDirs.rbegin(); it != vecDirs.rend(); ++it) {
            rmdir(it->c_str());
        }
    }

    static void Log(int nLine, const std::string& strText)
    {
        orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, kLogFile, nLine, "%s", strText.c_str());
    }

    // A file that is replaced keeps its permissions and owner, as when it is written over
    // in place; a new one gets the usual 0644. Set-id bits are not carried over.
    static void TakeOverMode(const std::string& path, int fd)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Only root can hand the file back to its owner; for anyone else it stays theirs.
            if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
                Log(__LINE__, "download: cannot keep the owner of " + path + ": " + strerror(errno));
            }
            fchmod(fd, st.st_mode & 0777);
        } else {
            fchmod(fd, 0644);
        }
    }

    static void GlobalInit()
    {
        static std::once_flag s_once;
        std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // Fetches `url`, handing the body to `fnWrite`; true for a complete transfer with a
    // success status.
    static bool Transfer(const std::string& url, int nLimitMs, curl_write_callback fnWrite, void* pUser)
    {
        GlobalInit();
        CURL* pCurl = curl_easy_init();
        if (pCurl == nullptr) {
            return false;
        }
        char szError[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(pCurl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
        // The agent is multi-threaded: time-outs must not rely on signals.
        curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
        if (nLimitMs > 0) {
            curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(nLimitMs));
        }
        curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, fnWrite);
        curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pUser);
        curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
        const CURLcode code = curl_easy_perform(pCurl);
        long nStatus = 0;
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
        curl_easy_cleanup(pCurl);
        if (code != CURLE_OK) {
            Log(__LINE__, "download " + url + " failed: " + (szError[0] != '\0' ? szError : curl_easy_strerror(code)));
            return false;
        }
        // FAILONERROR covers 400 and up; anything but a 2xx is still not the file asked for.
        if (nStatus < 200 || nStatus > 299) {
            Log(__LINE__, "download " + url + " failed: status " + std::to_string(nStatus));
            return false;
        }
        return true;
    }
};

}  // namespace

IHttpService* GetHttpInstance()
{
    static CHttpService s_service;
    return &s_service;
}
