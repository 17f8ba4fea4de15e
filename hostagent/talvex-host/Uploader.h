// Uploads leave the outbox by HTTP PUT: each file to "<upload_url>/<machine-uuid>/<name>",
// streamed from disk, then its record signed by the machine key to ".../<name>.sig" (so that
// the receiver can tell what the machine sent from what anyone else put there), tried again
// with growing pauses until the server answers 2xx to both, and only then removed. Files left
// in the outbox by an earlier run are sent first. An https URL is always verified, against
// upload_ca_file when set, and the client certificate of upload_cert_file / upload_key_file
// is shown when set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/Ed25519Key.h"

namespace talvexhost {

class CUploader {
public:
    // `machineKey` signs the records and outlives the uploader; the TLS files come from
    // `settings`.
    CUploader(const std::string& strOutboxDir, const std::string& strBaseUrl, const std::string& strMachineUuid,
              const CEd25519Key& machineKey, const hostagent::_stHostSettings& settings);
    ~CUploader();
    CUploader(const CUploader&) = delete;
    CUploader& operator=(const CUploader&) = delete;

    // Queues what the outbox holds already and starts the sending thread; false with the
    // reason when the TLS settings cannot work (a certificate without its key, or the reverse).
    bool Start(std::string& strWhy);
    // Queues one stored upload by its name in the outbox.
    void Add(const std::string& strName);
    // Ends the sending thread; a transfer under way is cut off, and its file stays.
    void Stop();

private:
    void Loop();
    // The file and its record; true when both had a 2xx answer. `strWhy` says what went
    // wrong otherwise.
    bool Send(const std::string& strName, std::string& strWhy);
    // One PUT of `nSize` bytes read from `pBody` to "<base>/<machine>/<strName>".
    bool Put(const std::string& strName, FILE* pBody, long long nSize, std::string& strWhy);

    std::string m_strOutboxDir;
    std::string m_strBaseUrl;
    std::string m_strMachineUuid;
    const CEd25519Key& m_machineKey;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    std::string m_strCaFile;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::string> m_queNames;
    std::set<std::string> m_setQueued;
    bool m_bStop = false;
    std::atomic<bool> m_bCancel{false};  // read by the transfer under way
};

}  // namespace talvexhost
