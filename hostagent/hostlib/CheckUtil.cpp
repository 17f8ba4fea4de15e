// The stand-in host's CCheckUtil: the agent directory, the download site, downloads and
// unpacking for the check module, and the file-transfer channel to the server.
//
// The channel is an outbox directory: every upload is copied there under a name of its
// own, made durable and only then announced to the upload sink (the host program prints
// one line for it), so whatever reads the announcement finds the whole file.
#include "host/CheckUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "host/HttpService.h"
#include "host/orv/FileUtil.h"
#include "host/orv/Log.h"
#include "host/orv/TrustedPath.h"
#include "host/orv/ZipUtil.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/hostlib/internal/Hooks.h"
#include "hostagent/hostlib/internal/Io.h"

namespace {

const char* const kLogFile = "CheckUtil";

// Room left in a stored name for the part taken from the uploaded file's name.
const size_t kMaxSourceNameBytes = 160;

// Called under the reader lock, replaced under the writer lock: once SetUploadSink returns,
// no call into the old sink is still running.
std::shared_mutex g_sinkLock;
std::function<void(const hostagent::_stUpload&)> g_fnUploadSink;

void LogFailure(int nLine, const std::string& strText)
{
    orv::CLogMessage::GetInstance()->log(orv::ORV_LOG_FAILURE, kLogFile, nLine, "%s", strText.c_str());
}

// Copies the open file to its end into `fdOut`; false on a read or write error, or with
// errno EFBIG once more than `nLimit` bytes arrived (then nSize is the size reached and
// nothing past the limit was written).
bool CopyFd(int fdIn, int fdOut, uint64_t& nSize, uint64_t nLimit)
{
    std::vector<char> vecBuf(1024 * 1024);
    for (;;) {
        const ssize_t n = read(fdIn, vecBuf.data(), vecBuf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (static_cast<uint64_t>(n) > nLimit - nSize) {
            nSize += static_cast<uint64_t>(n);
            errno = EFBIG;
            return false;
        }
        if (!hostagent::WriteAll(fdOut, vecBuf.data(), static_cast<size_t>(n))) {
            return false;
        }
        nSize += static_cast<uint64_t>(n);
    }
}

// "<date>-<time>-<pid>-<n>-<name>": unique among this host's uploads, and in time order.
std::string StoredName(const std::string& strSourceName)
{
    static std::atomic<unsigned long> s_nCounter{0};
    const time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    char szStamp[32];
    strftime(szStamp, sizeof(szStamp), "%Y%m%d-%H%M%S", &tmNow);
    return std::string(szStamp) + "-" + std::to_string(getpid()) + "-" + std::to_string(++s_nCounter) + "-" +
           strSourceName.substr(0, kMaxSourceNameBytes);
}

// Puts what `fnFill` writes into the outbox under a new name and announces it. The data
// goes to a temporary file first and is linked in under its final name only once synced,
// so a stored name never shows a partial upload.
bool StoreUpload(const std::string& strSourceName, const std::string& strSource,
                 const std::function<bool(int fd, uint64_t& nSize)>& fnFill)
{
    const std::string strOutbox = hostagent::Settings().strOutboxDir;
    if (strOutbox.empty()) {
        LogFailure(__LINE__, "upload " + strSource + ": no outbox is set");
        return false;
    }
    std::string strTemp = strOutbox + "/.tvx-upload-XXXXXX";
    const int fd = mkostemp(&strTemp[0], O_CLOEXEC);
    if (fd < 0) {
        LogFailure(__LINE__, "upload " + strSource + ": cannot create a file in " + strOutbox + ": " + strerror(errno));
        return false;
    }
    uint64_t nSize = 0;
    bool bOk = fnFill(fd, nSize);
    if (!bOk) {
        LogFailure(__LINE__, "upload " + strSource + ": cannot copy it: " + strerror(errno));
    }
    bOk = bOk && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    bOk = close(fd) == 0 && bOk;
    std::string strStored;
    while (bOk) {
        strStored = StoredName(strSourceName);
        // link() never replaces an existing name, unlike rename().
        if (link(strTemp.c_str(), (strOutbox + "/" + strStored).c_str()) == 0) {
            break;
        }
        if (errno != EEXIST) {
            LogFailure(__LINE__, "upload " + strSource + ": cannot store it in " + strOutbox + ": " + strerror(errno));
            bOk = false;
        }
    }
    unlink(strTemp.c_str());
    if (!bOk) {
        return false;
    }
    // The new name itself must survive a crash before anyone is told of it.
    const int fdDir = open(strOutbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir >= 0) {
        fsync(fdDir);
        close(fdDir);
    }

    std::shared_lock<std::shared_mutex> lock(g_sinkLock);
    if (g_fnUploadSink) {
        hostagent::_stUpload upload;
        upload.strStoredName = strStored;
        upload.strSource = strSource;
        upload.nSize = nSize;
        g_fnUploadSink(upload);
    }
    return true;
}

}  // namespace

namespace hostagent {

void SetUploadSink(std::function<void(const _stUpload&)> sink)
{
    std::unique_lock<std::shared_mutex> lock(g_sinkLock);
    g_fnUploadSink.swap(sink);
}

}  // namespace hostagent

std::string CCheckUtil::GetDroviDir()
{
    orv::CDirCom dir(orv::CToolUtil::GetApplicationDirPath());
    dir.cdUp();
    dir.cdUp();
    // "." gives the directory itself, normalised, so never with a trailing "/" but for "/".
    return dir.absoluteFilePath(".");
}

std::string CCheckUtil::GetUpdateServerHost()
{
    return hostagent::Settings().strUpdateServerHost;
}

std::string CCheckUtil::GetDownLoadPlatformUrl()
{
    std::string strUrl = hostagent::Settings().strDownloadBaseUrl;
    if (strUrl.empty() || strUrl.back() != '/') {
        strUrl += '/';
    }
    return strUrl;
}

bool CCheckUtil::DownloadFileWithCode(const std::string& url, const std::string& path, int nLimitMs, int nCode)
{
    return GetHttpInstance()->DownloadFile(url, path, nLimitMs, nCode, 1, 1);
}

bool CCheckUtil::IsAgentOwned(const std::string& path)
{
    orv::_stTrustedOpen how;
    how.enKind = orv::TRUSTED_ENTRY;
    std::string strWhy;
    const int nFd = orv::CTrustedPath::Open(path, how, strWhy);
    if (nFd < 0) {
        LogFailure(__LINE__, strWhy);
        return false;
    }
    close(nFd);
    return true;
}

bool CCheckUtil::unzipFile(const std::string& zip, const std::string& dir)
{
    return orv::CZipUtil::miniUnzip(zip, dir, nullptr);
}

bool CCheckUtil::SendDataFile(const std::string& path, long long nLimit, long long* pnSizeReached)
{
    if (pnSizeReached != nullptr) {
        *pnSizeReached = 0;
    }
    // Non-blocking, so a path that is (or became) a FIFO fails instead of waiting for a
    // writer, and so does a kernel file that would wait for data (/proc/kmsg); files on
    // disk ignore the flag.
    const int fdIn = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fdIn < 0 || fstat(fdIn, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFailure(__LINE__, "upload " + path + ": not a readable regular file");
        if (fdIn >= 0) {
            close(fdIn);
        }
        return false;
    }
    posix_fadvise(fdIn, 0, 0, POSIX_FADV_SEQUENTIAL);
    const uint64_t nCap = nLimit < 0 ? UINT64_MAX : static_cast<uint64_t>(nLimit);
    uint64_t nRead = 0;
    const bool bOk =
        StoreUpload(orv::CToolUtil::GetPathName(path), path, [fdIn, nCap, &nRead](int fdOut, uint64_t& nSize) {
            const bool bCopied = CopyFd(fdIn, fdOut, nSize, nCap);
            nRead = nSize;
            return bCopied;
        });
    close(fdIn);
    if (!bOk && nRead > nCap && pnSizeReached != nullptr) {
        *pnSizeReached = static_cast<long long>(nRead);
    }
    return bOk;
}

bool CCheckUtil::SendDataBuffer(const std::string& text)
{
    return StoreUpload("text.txt", std::string(), [&text](int fdOut, uint64_t& nSize) {
        nSize = text.size();
        return hostagent::WriteAll(fdOut, text.data(), text.size());
    });
}
