// Uploads leave the outbox by HTTP PUT: each file to "<upload_url>/<machine-uuid>/<name>",
// streamed from disk, tried again with growing pauses until the server answers 2xx, and only
// then removed. Files left in the outbox by an earlier run are sent first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace talvexhost {

class CUploader {
public:
    CUploader(const std::string& strOutboxDir, const std::string& strBaseUrl, const std::string& strMachineUuid);
    ~CUploader();
    CUploader(const CUploader&) = delete;
    CUploader& operator=(const CUploader&) = delete;

    // Queues what the outbox holds already and starts the sending thread.
    void Start();
    // Queues one stored upload by its name in the outbox.
    void Add(const std::string& strName);
    // Ends the sending thread; a transfer under way is cut off, and its file stays.
    void Stop();

private:
    void Loop();
    // One PUT; true on a 2xx answer. `strWhy` says what went wrong otherwise.
    bool Send(const std::string& strName, std::string& strWhy);

    std::string m_strOutboxDir;
    std::string m_strBaseUrl;
    std::string m_strMachineUuid;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::string> m_queNames;
    std::set<std::string> m_setQueued;
    bool m_bStop = false;
    std::atomic<bool> m_bCancel{false};  // read by the transfer under way
};

}  // namespace talvexhost
