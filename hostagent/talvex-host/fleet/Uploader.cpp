// Uploads by HTTP PUT.
#include "hostagent/talvex-host/fleet/Uploader.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/Report.h"

namespace talvexhost {

namespace {

const int64_t kFirstBackoffMs = 500;
const int64_t kMaxBackoffMs = 60000;
const char* const kFailedDir = "failed";
const long kConnectTimeoutSeconds = 10;
// A server that takes the connection and then goes quiet is given up after this long.
const long kStallSeconds = 30;

// Cuts a transfer off when Stop() is called.
int OnProgress(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(pUser)->load() ? 1 : 0;
}

}  // namespace

CUploader::CUploader(const std::string& strOutboxDir, const std::string& strBaseUrl,
                     const std::string& strMachineUuid, const CEd25519Key& machineKey,
                     const hostagent::_stHostSettings& settings)
    : m_strOutboxDir(strOutboxDir), m_strBaseUrl(strBaseUrl), m_strMachineUuid(strMachineUuid),
      m_machineKey(machineKey), m_strCertFile(settings.strUploadCertFile), m_strKeyFile(settings.strUploadKeyFile),
      m_strCaFile(settings.strUploadCaFile), m_nMaxAttempts(settings.nUploadMaxAttempts)
{
    while (!m_strBaseUrl.empty() && m_strBaseUrl.back() == '/') {
        m_strBaseUrl.pop_back();
    }
}

CUploader::~CUploader()
{
    Stop();
}

bool CUploader::Start(std::string& strWhy)
{
    if (m_strCertFile.empty() != m_strKeyFile.empty()) {
        strWhy = "upload_cert_file and upload_key_file go together: set both or neither";
        return false;
    }
    // PEM certificates and keys are a few KiB; a CA bundle some hundreds.
    const unsigned long long kMaxPemBytes = 16 << 20;
    const struct {
        const std::string& strFile;
        orv::_enTrustedKind enKind;
        std::string& strOut;
    } vecFiles[] = {{m_strCertFile, orv::TRUSTED_FILE, m_strCert},
                    {m_strKeyFile, orv::TRUSTED_SECRET, m_strKey},
                    {m_strCaFile, orv::TRUSTED_FILE, m_strCa}};
    for (const auto& file : vecFiles) {
        if (!file.strFile.empty() &&
            !orv::CTrustedPath::ReadFile(file.strFile, file.enKind, file.strOut, kMaxPemBytes, strWhy)) {
            return false;
        }
    }
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Oldest first: stored names begin with their time of storing.
    std::vector<std::string> vecNames;
    DIR* pDir = opendir(m_strOutboxDir.c_str());
    if (pDir != nullptr) {
        while (const dirent* pEntry = readdir(pDir)) {
            // Dot names are copies still being written; the failed directory is not sent.
            struct stat st;
            if (pEntry->d_name[0] != '.' && lstat((m_strOutboxDir + "/" + pEntry->d_name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode)) {
                vecNames.push_back(pEntry->d_name);
            }
        }
        closedir(pDir);
    }
    std::sort(vecNames.begin(), vecNames.end());
    for (const std::string& strName : vecNames) {
        Add(strName);
    }
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void CUploader::Add(const std::string& strName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_setQueued.insert(strName).second) {
        _stPending pending;
        pending.strName = strName;
        pending.nBackoffMs = kFirstBackoffMs;
        m_quePending.push_back(pending);
        m_bAdded = true;
        m_cond.notify_all();
    }
}

void CUploader::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_cond.notify_all();
    }
    m_bCancel = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

int64_t CUploader::NowMs() const
{
    if (m_fnNowMs) {
        return m_fnNowMs();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CUploader::Loop()
{
    for (;;) {
        _stPending pending;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_bStop || !m_quePending.empty(); });
            if (m_bStop) {
                return;
            }
            // The oldest file that is due; otherwise a pause until the first one is.
            const int64_t nNow = NowMs();
            auto it = m_quePending.begin();
            int64_t nFirstDue = it->nDueMs;
            for (; it != m_quePending.end() && it->nDueMs > nNow; ++it) {
                nFirstDue = std::min(nFirstDue, it->nDueMs);
            }
            if (it == m_quePending.end()) {
                m_bAdded = false;
                if (m_fnPause) {
                    lock.unlock();
                    m_fnPause(nFirstDue - nNow);
                } else {
                    m_cond.wait_for(lock, std::chrono::milliseconds(nFirstDue - nNow),
                                    [this] { return m_bStop || m_bAdded; });
                }
                continue;
            }
            pending = *it;
        }
        const bool bDone = TryOne(pending);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_quePending.begin(); it != m_quePending.end(); ++it) {
            if (it->strName == pending.strName) {
                if (bDone) {
                    m_quePending.erase(it);
                    m_setQueued.erase(pending.strName);
                } else {
                    *it = pending;
                }
                break;
            }
        }
    }
}

bool CUploader::TryOne(_stPending& pending)
{
    const std::string& strName = pending.strName;
    const std::string strPath = m_strOutboxDir + "/" + strName;
    std::string strWhy;
    long nStatus = 0;
    if (Send(strName, nStatus, strWhy)) {
        if (unlink(strPath.c_str()) != 0) {
            Report("upload " + strName + ": sent, but cannot remove it from the outbox: " + strerror(errno));
        } else {
            Report("upload " + strName + ": sent");
        }
        return true;
    }
    if (access(strPath.c_str(), F_OK) != 0 && errno == ENOENT) {
        Report("upload " + strName + ": no longer in the outbox");
        return true;
    }
    // 408 and 429 ask to come back later; any other 4xx says the request itself is refused,
    // which no repetition changes.
    const bool bFinal = nStatus >= 400 && nStatus <= 499 && nStatus != 408 && nStatus != 429;
    if (nStatus != 0) {
        ++pending.nRefusals;
    }
    if (bFinal || (nStatus != 0 && pending.nRefusals >= m_nMaxAttempts)) {
        SetAside(strName, bFinal ? strWhy
                                 : "refused " + std::to_string(pending.nRefusals) + " times, the last time: " + strWhy);
        return true;
    }
    Report("upload " + strName + ": " + strWhy + "; trying again in " + std::to_string(pending.nBackoffMs) + " ms");
    pending.nDueMs = NowMs() + pending.nBackoffMs;
    pending.nBackoffMs = std::min<int64_t>(pending.nBackoffMs * 2, kMaxBackoffMs);
    return false;
}

void CUploader::SetAside(const std::string& strName, const std::string& strWhy)
{
    const std::string strFailed = m_strOutboxDir + "/" + kFailedDir;
    if ((mkdir(strFailed.c_str(), 0700) != 0 && errno != EEXIST) ||
        rename((m_strOutboxDir + "/" + strName).c_str(), (strFailed + "/" + strName).c_str()) != 0) {
        // Left where it is, it would be tried again on every start; that is the lesser harm.
        Report("upload " + strName + ": " + strWhy + "; cannot move it to " + strFailed + "/: " + strerror(errno));
        return;
    }
    Report("upload " + strName + ": " + strWhy + "; moved to " + strFailed + "/ and not tried again");
}

bool CUploader::Send(const std::string& strName, long& nStatus, std::string& strWhy)
{
    const std::string strPath = m_strOutboxDir + "/" + strName;
    std::string strRecord;
    // The record is made from the file first: what is signed is what is then sent.
    if (!SignUploadFile(m_machineKey, m_strMachineUuid, strName, strPath, strRecord, strWhy)) {
        strWhy = "cannot sign it: " + strWhy;
        return false;
    }
    FILE* pFile = fopen(strPath.c_str(), "rbe");
    struct stat st;
    if (pFile == nullptr || fstat(fileno(pFile), &st) != 0) {
        strWhy = std::string("cannot read it: ") + strerror(errno);
        if (pFile != nullptr) {
            fclose(pFile);
        }
        return false;
    }
    const bool bSent = Put(strName, pFile, st.st_size, nStatus, strWhy);
    fclose(pFile);
    if (!bSent) {
        return false;
    }
    FILE* pRecord = fmemopen(&strRecord[0], strRecord.size(), "rb");
    if (pRecord == nullptr) {
        strWhy = std::string("cannot send its record: ") + strerror(errno);
        return false;
    }
    const bool bRecordSent = Put(strName + ".sig", pRecord, static_cast<long long>(strRecord.size()), nStatus, strWhy);
    fclose(pRecord);
    if (!bRecordSent) {
        strWhy = "its record: " + strWhy;
    }
    return bRecordSent;
}

bool CUploader::Put(const std::string& strName, FILE* pBody, long long nSize, long& nStatus, std::string& strWhy)
{
    CURL* pCurl = curl_easy_init();
    if (pCurl == nullptr) {
        strWhy = "cannot set up the transfer";
        return false;
    }
    char* pszUuid = curl_easy_escape(pCurl, m_strMachineUuid.data(), static_cast<int>(m_strMachineUuid.size()));
    char* pszName = curl_easy_escape(pCurl, strName.data(), static_cast<int>(strName.size()));
    const std::string strUrl = m_strBaseUrl + "/" + (pszUuid ? pszUuid : "") + "/" + (pszName ? pszName : "");
    curl_free(pszUuid);
    curl_free(pszName);

    // curl asks for "100-continue" on larger bodies and then waits; the body goes at once.
    curl_slist* pHeaders = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(pCurl, CURLOPT_READDATA, pBody);
    curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(nSize));
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, &m_bCancel);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    // Verification is never turned off: an upload may be evidence.
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_strCaFile.empty()) {
        curl_blob ca = {&m_strCa[0], m_strCa.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(pCurl, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!m_strCertFile.empty()) {
        curl_blob cert = {&m_strCert[0], m_strCert.size(), CURL_BLOB_NOCOPY};
        curl_blob key = {&m_strKey[0], m_strKey.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(pCurl, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(pCurl, CURLOPT_SSLKEY_BLOB, &key);
    }
    const CURLcode nRc = curl_easy_perform(pCurl);
    nStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
    curl_slist_free_all(pHeaders);
    curl_easy_cleanup(pCurl);
    if (nRc != CURLE_OK) {
        nStatus = 0;
        strWhy = curl_easy_strerror(nRc);
        return false;
    }
    if (nStatus < 200 || nStatus > 299) {
        strWhy = "the server answered " + std::to_string(nStatus);
        return false;
    }
    return true;
}

}  // namespace talvexhost
