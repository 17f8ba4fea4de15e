// Uploads leave the outbox by HTTP PUT: each file to "<upload_url>/<machine-uuid>/<name>",
// streamed from disk, then its record signed by the machine key to ".../<name>.sig" (so that
// the receiver can tell what the machine sent from what anyone else put there), and removed
// once the server answers 2xx to both. Files left in the outbox by an earlier run are sent
// first, and the oldest due file always goes next: a file that fails waits out pauses of its
// own, growing from 0.5 s to 60 s, while the others keep flowing. A file the server refuses for
// good (a 4xx other than 408 and 429), or refuses upload_max_attempts times, is moved to
// "<outbox>/failed/". A server that cannot be reached refuses nothing: its files wait for it.
// An https URL is always verified, against upload_ca_file when set, and the client
// certificate of upload_cert_file / upload_key_file is shown when set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hostagent/fleetlib/Ed25519Key.h"
#include "hostagent/hostlib/HostAgent.h"

namespace talvexhost {

class CUploader {
public:
    // `machineKey` signs the records and outlives the uploader; the TLS files and the number
    // of refusals before a file is set aside come from `settings`.
    CUploader(const std::string& strOutboxDir, const std::string& strBaseUrl, const std::string& strMachineUuid,
              const CEd25519Key& machineKey, const hostagent::_stHostSettings& settings);
    ~CUploader();
    CUploader(const CUploader&) = delete;
    CUploader& operator=(const CUploader&) = delete;

    // Replaces the steady clock (milliseconds) and the pause between tries, which otherwise
    // waits on the clock and ends early for a new file or Stop(); for tests, so that no pause
    // is waited out. Before Start().
    void SetClock(std::function<int64_t()> fnNowMs, std::function<void(int64_t nMs)> fnPause)
    {
        m_fnNowMs = std::move(fnNowMs);
        m_fnPause = std::move(fnPause);
    }

    // Queues what the outbox holds already and starts the sending thread; false with the
    // reason when the TLS settings cannot work (a certificate without its key, or the reverse).
    bool Start(std::string& strWhy);
    // Queues one stored upload by its name in the outbox.
    void Add(const std::string& strName);
    // Ends the sending thread; a transfer under way is cut off, and its file stays.
    void Stop();

private:
    struct _stPending {
        std::string strName;
        unsigned long nRefusals = 0;  // error answers of the server so far
        int64_t nBackoffMs = 0;       // the pause after the next failure
        int64_t nDueMs = 0;           // not tried again before this time
    };

    void Loop();
    // Sends the file of `pending` once and deals with the outcome; false when it stays queued.
    bool TryOne(_stPending& pending);
    // Moves a file the server will not take to the failed directory.
    void SetAside(const std::string& strName, const std::string& strWhy);
    int64_t NowMs() const;
    // The file and its record; true when both had a 2xx answer. `strWhy` says what went wrong
    // otherwise, and `nStatus` is the server's last answer (0 when there was none).
    bool Send(const std::string& strName, long& nStatus, std::string& strWhy);
    // One PUT of `nSize` bytes read from `pBody` to "<base>/<machine>/<strName>".
    bool Put(const std::string& strName, FILE* pBody, long long nSize, long& nStatus, std::string& strWhy);

    std::string m_strOutboxDir;
    std::string m_strBaseUrl;
    std::string m_strMachineUuid;
    const CEd25519Key& m_machineKey;
    std::string m_strCertFile;
    std::string m_strKeyFile;
    std::string m_strCaFile;
    // What those files held when Start() read them (as trusted paths, once): each transfer
    // takes its TLS material from here, never from the files again.
    std::string m_strCert;
    std::string m_strKey;
    std::string m_strCa;
    unsigned long m_nMaxAttempts;
    std::function<int64_t()> m_fnNowMs;
    std::function<void(int64_t)> m_fnPause;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<_stPending> m_quePending;  // oldest first
    std::set<std::string> m_setQueued;
    bool m_bStop = false;
    bool m_bAdded = false;  // a file came in while the thread paused
    std::atomic<bool> m_bCancel{false};  // read by the transfer under way
};

}  // namespace talvexhost
