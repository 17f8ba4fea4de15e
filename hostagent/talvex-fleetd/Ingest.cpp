// Verified answers into the database.
#include "hostagent/talvex-fleetd/Ingest.h"

#include <algorithm>

#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/Report.h"

namespace talvexfleetd {

namespace {

const char kPrefix[] = "talvex/";
const char kOut[] = "/out/";
// The largest batch one transaction takes; the readers between them hold no more than this
// many answers unacknowledged, beyond one each.
const size_t kMaxBatch = 512;

}  // namespace

bool CIngest::Start(const talvexhost::_stMqttEndpoint& endpoint, std::string& strWhy)
{
    m_writer = std::thread([this] { WriterLoop(); });
    const std::string strFilter = "$share/" + m_settings.strShareGroup + "/talvex/+/out/#";
    for (int i = 0; i < m_settings.nReaders; ++i) {
        // A broker that takes each login for its client id (use_username_as_clientid) gives
        // each reader a login of its own: USER-in-N, with the service's password.
        const std::string strSuffix = "-in-" + std::to_string(i + 1);
        hostagent::_stHostSettings login = m_settings.mqtt;
        if (!login.strMqttUsername.empty()) {
            login.strMqttUsername += strSuffix;
        }
        m_vecReaders.emplace_back(new _stReader);
        _stReader& reader = *m_vecReaders.back();
        talvexhost::CMqttClient& client = reader.client;
        // Each reader takes in what its socket holds, hands it all to the writer, and lets the
        // acknowledgements go once the writer stored it: one transaction for many answers.
        client.SetSettleFn(std::max<size_t>(1, kMaxBatch / static_cast<size_t>(m_settings.nReaders)),
                           [this, &reader] { return Settle(reader); });
        // The first connect is the control connection's to report.
        client.SetReportFirstConnect(false);
        std::shared_ptr<std::atomic<bool>> pOnce = std::make_shared<std::atomic<bool>>(false);
        client.SetSubscribedFn([this, pOnce] {
            if (!pOnce->exchange(true)) {
                ++m_nSubscribed;
            }
        });
        if (!client.Start(
                endpoint, m_settings.strClientId + strSuffix, true, login,
                [this, &reader](const std::string& strTopic, const std::string& strPayload, bool) {
                    OnMessage(reader, strTopic, strPayload);
                },
                [&client, strFilter] { client.Subscribe(strFilter); }, strWhy)) {
            return false;
        }
    }
    return true;
}

void CIngest::Stop()
{
    for (auto& pReader : m_vecReaders) {
        pReader->client.Stop(0);
    }
    m_vecReaders.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopWriter = true;
        m_wake.notify_all();
    }
    if (m_writer.joinable()) {
        m_writer.join();
    }
}

void CIngest::OnMessage(_stReader& reader, const std::string& strTopic, const std::string& strPayload)
{
    // talvex/ID/out/TYPE
    const size_t nPrefix = sizeof(kPrefix) - 1;
    const size_t nOut = strTopic.find(kOut, nPrefix);
    if (strTopic.compare(0, nPrefix, kPrefix) != 0 || nOut == std::string::npos) {
        return;
    }
    _stPending pending;
    pending.strMachine = strTopic.substr(nPrefix, nOut - nPrefix);
    const std::string strType = strTopic.substr(nOut + sizeof(kOut) - 1);
    if (!talvexhost::IsMachineId(pending.strMachine)) {
        return;
    }
    talvexhost::_stAnswerEnvelope env;
    std::string strWhy;
    pending.bAnswer = talvexhost::ParseAnswer(strPayload, env, strWhy) && env.strMachine == pending.strMachine &&
                      env.strType == strType && Verified(env);
    std::shared_ptr<const _stHunt> pHunt;
    if (pending.bAnswer && !m_store.HuntOf(env.strRe, env.strCmd, pHunt)) {
        reader.client.DropConnection();
        return;
    }
    if (pending.bAnswer) {
        pending.row = AnswerRowOf(env, strPayload, pHunt ? pHunt->row.strId : std::string(), talvexhost::UnixMillis());
    }
    // A deque keeps its elements where they are as it grows: the writer holds pointers to them.
    reader.pending.push_back(std::move(pending));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(&reader.pending.back());
    m_wake.notify_one();
}

bool CIngest::Verified(const talvexhost::_stAnswerEnvelope& env)
{
    return m_store.SignedByPinned(
        env.strMachine, [&env](const talvexhost::CEd25519Key& key) { return talvexhost::VerifyAnswer(key, env); });
}

bool CIngest::Settle(_stReader& reader)
{
    bool bStored = true;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (const _stPending& pending : reader.pending) {
            m_done.wait(lock, [&pending] { return pending.bDone; });
            bStored = bStored && pending.bStored;
        }
    }
    reader.pending.clear();
    return bStored;
}

void CIngest::WriterLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_bStopWriter || !m_queue.empty(); });
        if (m_queue.empty()) {
            // Stopped, and no reader waits: Stop() stops the readers first.
            return;
        }
        std::vector<_stPending*> vecBatch;
        while (!m_queue.empty() && vecBatch.size() < kMaxBatch) {
            vecBatch.push_back(m_queue.front());
            m_queue.pop_front();
        }
        lock.unlock();
        std::vector<_stAnswerRow> vecAnswers;
        std::vector<std::string> vecUnverified;
        // Stored now, however long an answer waited for the batch before it.
        const int64_t nStoredMs = talvexhost::UnixMillis();
        for (_stPending* pPending : vecBatch) {
            if (pPending->bAnswer) {
                vecAnswers.push_back(std::move(pPending->row));
                vecAnswers.back().nStoredMs = nStoredMs;
            } else {
                vecUnverified.push_back(pPending->strMachine);
            }
        }
        std::string strWhy;
        const bool bStored = m_store.StoreBatch(vecAnswers, vecUnverified, strWhy);
        m_store.NoteWrite(bStored, strWhy);
        lock.lock();
        for (_stPending* pPending : vecBatch) {
            pPending->bDone = true;
            pPending->bStored = bStored;
        }
        m_done.notify_all();
    }
}

}  // namespace talvexfleetd
