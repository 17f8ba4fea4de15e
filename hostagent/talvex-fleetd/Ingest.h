// The answers: every machine's out topics, read through a shared subscription by a few
// connections of their own, each verifying on its network thread, so that verification is
// spread over the cores; one writer stores what they verified in batches.
//
// A reader takes in every answer its socket holds, and its acknowledgements go out only once
// the writer stored them all (or counted those that do not verify), so libmosquitto
// acknowledges nothing that is not in the database, and one transaction stores the answers of
// many machines; when the write fails the reader drops its connection without the
// acknowledgements, and the broker sends the messages again once the reader is back. Storing
// is idempotent, so a message stored just before a crash and sent again is stored once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/talvex-fleetd/FleetStore.h"
#include "hostagent/talvex-fleetd/FleetdSettings.h"

namespace talvexfleetd {

class CIngest {
public:
    CIngest(const _stFleetdSettings& settings, CFleetStore& store) : m_settings(settings), m_store(store) {}
    ~CIngest() { Stop(); }
    bool Start(const talvexhost::_stMqttEndpoint& endpoint, std::string& strWhy);
    // Stops the readers (each after the answer it holds is stored), then the writer.
    void Stop();
    // Whether every reader has had its subscription confirmed at least once: from then on the
    // broker keeps the answers for each of them while it is away.
    bool AllSubscribed() const { return m_nSubscribed.load() == m_settings.nReaders; }

private:
    // One message on its way to the database, waited for by its reader.
    struct _stPending {
        bool bAnswer = false;  // else an unverified message of strMachine, to count
        _stAnswerRow row;
        std::string strMachine;
        bool bDone = false;
        bool bStored = false;
    };

    // One connection reading answers, and what it took in since its acknowledgements last went
    // out (its network thread's own).
    struct _stReader {
        talvexhost::CMqttClient client;
        std::deque<_stPending> pending;
    };

    // Checks the message and hands it to the writer.
    void OnMessage(_stReader& reader, const std::string& strTopic, const std::string& strPayload);
    // Whether the machine's pinned key signed the answer.
    bool Verified(const talvexhost::_stAnswerEnvelope& env);
    // Waits until the writer has written all the reader took in; whether all of it was stored.
    bool Settle(_stReader& reader);
    void WriterLoop();

    const _stFleetdSettings& m_settings;
    CFleetStore& m_store;
    std::vector<std::unique_ptr<_stReader>> m_vecReaders;

    std::mutex m_mutex;
    std::condition_variable m_wake;  // the writer: work, or stop
    std::condition_variable m_done;  // the readers: a batch was written
    std::deque<_stPending*> m_queue;
    bool m_bStopWriter = false;
    std::atomic<int> m_nSubscribed{0};
    std::thread m_writer;
};

}  // namespace talvexfleetd
