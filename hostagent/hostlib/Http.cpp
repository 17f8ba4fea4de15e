// The stand-in host's HTTP service, through libcurl.
//
// Only http and https are spoken, also after a redirect; certificates are checked; an
// HTTP error status is a failure. A file download goes to a temporary file beside the
// destination and is renamed over it only when complete; its directory is opened as a
// trusted path, missing directories on the way made for it (mode 0700) and removed again
// when it fails.
#include "host/HttpService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/TrustedPath.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Hooks.h"
#include "hostagent/hostlib/internal/Io.h"

namespace {

const char* const kLogFile = "HttpService";

// A text download is held in memory; past this (or max_download_mb, when lower) it is
// refused rather than let a server fill the agent's memory.
const size_t kMaxTextBytes = 104857600;

const long kMaxRedirects = 5;

// What every transfer counts against the download cap, whatever it writes to.
struct _stSink {
    CURL* pCurl = nullptr;
    unsigned long long nCap = 0;
    const char* pszCapName = "max_download_mb";  // what sets the cap, for the log line
    unsigned long long nGot = 0;
    bool bLengthChecked = false;
    long long nDeclared = -1;  // the refused Content-Length, when that was the cause
    bool bCut = false;         // the body grew past the cap
    _enDownloadResult enResult = DOWNLOAD_OK;
    // Exactly one of these is where the body goes.
    int nFd = -1;
    std::string* pText = nullptr;
};

// Whether `nLen` more bytes stay within the cap; decides on the declared length at the
// first bytes already, so a body announced too large is not read at all.
bool WithinCap(_stSink& sink, size_t nLen)
{
    if (!sink.bLengthChecked) {
        sink.bLengthChecked = true;
        curl_off_t nLength = -1;
        if (curl_easy_getinfo(sink.pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) == CURLE_OK &&
            nLength > 0 && static_cast<unsigned long long>(nLength) > sink.nCap) {
            sink.nDeclared = nLength;
            sink.enResult = DOWNLOAD_TOO_LARGE;
            return false;
        }
    }
    if (nLen > sink.nCap - sink.nGot) {
        sink.bCut = true;
        sink.enResult = DOWNLOAD_TOO_LARGE;
        return false;
    }
    sink.nGot += nLen;
    return true;
}

size_t WriteToFile(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    _stSink* pSink = static_cast<_stSink*>(pUser);
    const size_t nLen = nSize * nCount;
    if (!WithinCap(*pSink, nLen)) {
        return 0;  // anything short of nLen makes libcurl stop the transfer
    }
    if (!hostagent::WriteAll(pSink->nFd, pData, nLen)) {
        pSink->enResult = errno == ENOSPC || errno == EDQUOT ? DOWNLOAD_NO_SPACE : DOWNLOAD_FAILED;
        return 0;
    }
    return nLen;
}

size_t WriteToText(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    _stSink* pSink = static_cast<_stSink*>(pUser);
    const size_t nLen = nSize * nCount;
    if (!WithinCap(*pSink, nLen)) {
        return 0;
    }
    pSink->pText->append(pData, nLen);
    return nLen;
}

// The directories of `dir` that do not exist yet, outermost first, judged by their names:
// the trusted walk that follows makes them (and refuses whatever is unsafe on the way), and
// a failed download takes them away again.
std::vector<std::string> MissingDirs(const std::string& dir)
{
    std::vector<std::string> vecMissing;
    for (std::string strDir = dir; strDir != "/" && strDir != "."; strDir = orv::CToolUtil::GetFileDirPath(strDir)) {
        struct stat st;
        if (lstat(strDir.c_str(), &st) == 0) {
            break;
        }
        vecMissing.insert(vecMissing.begin(), strDir);
    }
    return vecMissing;
}

// Whether `strName` is one path component naming an entry of a directory.
bool IsEntryName(const std::string& strName)
{
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos;
}

class CHttpService : public IHttpService {
public:
    bool DownloadToString(const std::string& url, std::string& text, int nLimitMs, int, int, int) override
    {
        text.clear();
        _stSink sink;
        sink.pText = &text;
        const bool bOk = Transfer(url, nLimitMs, &WriteToText, sink, kMaxTextBytes);
        if (!bOk) {
            text.clear();
        }
        return bOk;
    }

    bool DownloadFile(const std::string& url, const std::string& path, int nLimitMs, int, int, int) override
    {
        const std::string strName = orv::CToolUtil::GetPathName(path);
        if (strName.empty() || strName == "." || strName == ".." || path.back() == '/') {
            Log(__LINE__, "download " + url + ": no file name in " + path);
            return false;
        }
        // The destination's directories are walked as a trusted path and used by their
        // descriptor: a link or a directory another user may change, anywhere on the way, is
        // refused rather than followed, so the download cannot be steered into a directory
        // of root's. Missing ones are made (0700) and taken away again when it fails.
        const std::string strDir = orv::CToolUtil::GetFileDirPath(path);
        const std::vector<std::string> vecMissing = MissingDirs(strDir);
        orv::_stTrustedOpen how;
        how.enKind = orv::TRUSTED_DIR;
        how.nOpenFlags = O_CREAT;
        how.bMakeDirs = true;
        std::string strWhy;
        const int fdDir = orv::CTrustedPath::Open(strDir, how, strWhy);
        if (fdDir < 0) {
            Log(__LINE__, "download " + url + ": " + strWhy);
            RemoveDirs(vecMissing);
            return false;
        }
        // mkostemp makes the fresh name; the directory is reached through its descriptor.
        std::string strTemp = "/proc/self/fd/" + std::to_string(fdDir) + "/.tvx-download-XXXXXX";
        _stSink sink;
        sink.nFd = mkostemp(&strTemp[0], O_CLOEXEC | O_NOCTTY);
        if (sink.nFd < 0) {
            Log(__LINE__, "download " + url + ": cannot create a file beside " + path + ": " + strerror(errno));
            close(fdDir);
            RemoveDirs(vecMissing);
            return false;
        }
        const std::string strTempName = orv::CToolUtil::GetPathName(strTemp);
        bool bOk = Transfer(url, nLimitMs, &WriteToFile, sink, ULLONG_MAX);
        if (bOk) {
            TakeOverMode(fdDir, strName, path, sink.nFd);
            bOk = fsync(sink.nFd) == 0;
        }
        bOk = close(sink.nFd) == 0 && bOk;
        if (bOk && renameat(fdDir, strTempName.c_str(), fdDir, strName.c_str()) != 0) {
            Log(__LINE__, "download " + url + ": cannot store it as " + path + ": " + strerror(errno));
            bOk = false;
        }
        if (!bOk) {
            unlinkat(fdDir, strTempName.c_str(), 0);
        }
        close(fdDir);
        if (!bOk) {
            RemoveDirs(vecMissing);
        }
        return bOk;
    }

    _enDownloadResult DownloadFresh(const std::string& url, const std::string& path, int nLimitMs, unsigned nMode,
                                    int* pnFd) override
    {
        *pnFd = -1;
        const std::string strName = path.substr(path.find_last_of('/') + 1);
        if (!IsEntryName(strName)) {
            Log(__LINE__, "download " + url + ": no file name in " + path);
            return DOWNLOAD_FAILED;
        }
        // The directory is checked once, and the file made and read back relative to it.
        orv::_stTrustedOpen how;
        how.enKind = orv::TRUSTED_DIR;
        std::string strWhy;
        const int fdDir = orv::CTrustedPath::Open(orv::CToolUtil::GetFileDirPath(path), how, strWhy);
        if (fdDir < 0) {
            Log(__LINE__, strWhy);
            return DOWNLOAD_FAILED;
        }
        const _enDownloadResult enResult = DownloadFreshAt(url, fdDir, strName, path, nLimitMs, nMode, pnFd);
        close(fdDir);
        return enResult;
    }

    _enDownloadResult DownloadFreshAt(const std::string& url, int nDirFd, const std::string& strName,
                                      const std::string& strShown, int nLimitMs, unsigned nMode, int* pnFd) override
    {
        *pnFd = -1;
        if (!IsEntryName(strName)) {
            Log(__LINE__, "download " + url + ": no file name in " + strShown);
            return DOWNLOAD_FAILED;
        }
        const char* pszName = strName.c_str();
        // A leftover may belong to anyone and be held open by them: it is dropped, never reused.
        if (unlinkat(nDirFd, pszName, 0) != 0 && errno != ENOENT) {
            Log(__LINE__, "download " + url + ": cannot remove what is at " + strShown + ": " + strerror(errno));
            return DOWNLOAD_FAILED;
        }
        _stSink sink;
        sink.nFd = openat(nDirFd, pszName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, nMode & 0777);
        if (sink.nFd < 0) {
            Log(__LINE__, "download " + url + ": cannot create " + strShown + ": " + strerror(errno));
            return DOWNLOAD_FAILED;
        }
        bool bOk = fchmod(sink.nFd, nMode & 0777) == 0;  // the umask does not decide it
        bOk = bOk && Transfer(url, nLimitMs, &WriteToFile, sink, ULLONG_MAX) && fsync(sink.nFd) == 0;
        if (bOk && sink.enResult == DOWNLOAD_OK) {
            *pnFd = ReopenReadOnly(nDirFd, strName, strShown, sink.nFd);
        }
        close(sink.nFd);
        if (*pnFd < 0) {
            unlinkat(nDirFd, pszName, 0);
            return sink.enResult != DOWNLOAD_OK ? sink.enResult : DOWNLOAD_FAILED;
        }
        hostagent::hooks::NotifyStep("downloaded", strShown);
        return DOWNLOAD_OK;
    }

private:
    // A read-only descriptor of the file just written, so that the caller may also start it
    // (no writer may be open then); -1 unless `strName` in `nDirFd` is still that very file.
    static int ReopenReadOnly(int nDirFd, const std::string& strName, const std::string& strShown, int fdWritten)
    {
        const int fd = openat(nDirFd, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        struct stat stNew, stOld;
        if (fd >= 0 && fstat(fd, &stNew) == 0 && fstat(fdWritten, &stOld) == 0 && stNew.st_dev == stOld.st_dev &&
            stNew.st_ino == stOld.st_ino) {
            return fd;
        }
        Log(__LINE__, "download: " + strShown + " is no longer the file written");
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }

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
    static void TakeOverMode(int fdDir, const std::string& strName, const std::string& path, int fd)
    {
        struct stat st;
        if (fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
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

    // The one line for a transfer the sink stopped.
    static void LogStopped(const std::string& url, const _stSink& sink)
    {
        const std::string strCap = std::to_string(sink.nCap);
        if (sink.nDeclared >= 0) {
            Log(__LINE__, "download " + url + " refused: it declares " + std::to_string(sink.nDeclared) +
                              " bytes, over the cap of " + strCap + " bytes (" + sink.pszCapName + ")");
        } else if (sink.bCut) {
            Log(__LINE__, "download " + url + " cut: the body went past the cap of " + strCap + " bytes (" +
                              sink.pszCapName + ")");
        } else if (sink.enResult == DOWNLOAD_NO_SPACE) {
            Log(__LINE__, "download " + url + " stopped: no space left to write it");
        } else {
            Log(__LINE__, "download " + url + " stopped: cannot write it: " + strerror(errno));
        }
    }

    // Fetches `url`, handing the body to `fnWrite`; true for a complete transfer with a
    // success status. The cap is max_download_mb, or `nCeiling` when lower.
    static bool Transfer(const std::string& url, int nLimitMs, curl_write_callback fnWrite, _stSink& sink,
                         unsigned long long nCeiling)
    {
        GlobalInit();
        CURL* pCurl = curl_easy_init();
        if (pCurl == nullptr) {
            sink.enResult = DOWNLOAD_FAILED;
            return false;
        }
        const unsigned long long nSetting = hostagent::MaxDownloadBytes(hostagent::Settings());
        sink.pCurl = pCurl;
        sink.nCap = nSetting == 0 ? 0 : std::min(nSetting, nCeiling);
        if (nCeiling < nSetting) {
            sink.pszCapName = "what a download into memory may take";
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
        curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
        const CURLcode code = curl_easy_perform(pCurl);
        long nStatus = 0;
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
        curl_easy_cleanup(pCurl);
        sink.pCurl = nullptr;
        if (code == CURLE_WRITE_ERROR && sink.enResult != DOWNLOAD_OK) {
            LogStopped(url, sink);
            return false;
        }
        sink.enResult = DOWNLOAD_FAILED;
        if (code != CURLE_OK) {
            Log(__LINE__, "download " + url + " failed: " + (szError[0] != '\0' ? szError : curl_easy_strerror(code)));
            return false;
        }
        // FAILONERROR covers 400 and up; anything but a 2xx is still not the file asked for.
        if (nStatus < 200 || nStatus > 299) {
            Log(__LINE__, "download " + url + " failed: status " + std::to_string(nStatus));
            return false;
        }
        sink.enResult = DOWNLOAD_OK;
        return true;
    }
};

}  // namespace

IHttpService* GetHttpInstance()
{
    static CHttpService s_service;
    return &s_service;
}
