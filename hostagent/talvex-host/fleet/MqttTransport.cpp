// The fleet transport.
#include "hostagent/talvex-host/fleet/MqttTransport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "host/orv/TickClock.h"
#include "hostagent/fleetlib/Codec.h"
#include "hostagent/fleetlib/Envelope.h"
#include "hostagent/fleetlib/MachineId.h"
#include "hostagent/fleetlib/Report.h"
#include "hostagent/hostlib/HostAgent.h"
#include "hostagent/talvex-host/InstanceLock.h"
#include "hostagent/talvex-host/Sandbox.h"
#include "hostagent/talvex-host/Signals.h"
#include "hostagent/talvex-host/fleet/HostPresence.h"

namespace talvexhost {

namespace {

const char* const kFleetInPrefix = "talvex/all/in/";
// The default of the machine_uuid setting: no machine's id, so it means "not set".
const char* const kPlaceholderUuid = "00000000-0000-0000-0000-000000000000";
const char* const kMachineIdFile = "/etc/machine-id";
// How long handled unsigned messages are remembered to spot the broker's redeliveries, and
// within how much memory: about 170,000 messages, past which the oldest go before their time.
const int64_t kRepeatWindowMs = 10 * 60 * 1000;
const size_t kMaxRememberedBytes = 8u << 20;
// What one remembered message costs: its digest and time in the queue and in the set.
const size_t kRememberedBytes = 48;
// What Stop() gives the broker to acknowledge the last answers.
const int kFlushMs = 3000;
// Payloads over the limit are reported at most this often.
const int64_t kOversizeReportMs = 60 * 1000;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// FNV-1a over the topic and the payload.
uint64_t Digest(const std::string& strTopic, const std::string& strPayload)
{
    uint64_t n = 14695981039346656037ull;
    auto add = [&n](const std::string& str) {
        for (const char c : str) {
            n = (n ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
    };
    add(strTopic);
    n = (n ^ 0xFF) * 1099511628211ull;  // no topic byte is 0xFF in UTF-8, so the seam is unique
    add(strPayload);
    return n;
}

}  // namespace

bool MachineIdAsUuid(const std::string& strPath, std::string& strUuid)
{
    std::ifstream file(strPath);
    std::string strId;
    if (!file || !std::getline(file, strId) || strId.size() != 32 ||
        strId.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return false;
    }
    strUuid = strId.substr(0, 8) + "-" + strId.substr(8, 4) + "-" + strId.substr(12, 4) + "-" +
              strId.substr(16, 4) + "-" + strId.substr(20);
    return true;
}

CMqttTransport::CMqttTransport(const std::string& strUrl) : m_strUrl(strUrl) {}

CMqttTransport::~CMqttTransport()
{
    Stop();
    if (m_nQueueFd >= 0) {
        close(m_nQueueFd);
    }
}

bool CMqttTransport::Start()
{
    if (!InstallReopenHandler()) {
        Report(std::string("cannot install the SIGHUP handler: ") + strerror(errno));
        return false;
    }
    if (!Connect()) {
        return false;
    }
    ConnectSinks();
    // Answers sent just before a module ends the process still reach the broker.
    hostagent::SetTerminateHandler([this]() { FlushBeforeExit(); });
    SetBeforeAbandon([this](int nMs) { GoOffline(nMs); });
    // What is left waits in the spool, so a command may take its time to finish.
    SetStopGrace(static_cast<int>(std::min<unsigned long>(hostagent::Settings().nStopGraceS, 86400) * 1000));
    return true;
}

bool ResolveMachineUuid(std::string& strUuid, std::string& strWhy)
{
    // Two machines must never share a topic by default.
    if ((strUuid.empty() || strUuid == kPlaceholderUuid) && !MachineIdAsUuid(kMachineIdFile, strUuid)) {
        strWhy = std::string("no machine_uuid set and no machine id in ") + kMachineIdFile;
        return false;
    }
    const std::string strProblem = MachineIdProblem(strUuid);
    if (!strProblem.empty()) {
        strWhy = "machine_uuid \"" + strUuid + "\": " + strProblem;
        return false;
    }
    if (strUuid == "all") {
        strWhy = "machine_uuid \"all\" names every machine of the fleet; give this one an id of its own";
        return false;
    }
    return true;
}

bool CMqttTransport::Connect()
{
    std::vector<_stMqttEndpoint> vecBrokers;
    std::string strWhy;
    if (!ParseMqttUrls(m_strUrl, vecBrokers, strWhy)) {
        Report(strWhy);
        return false;
    }
    hostagent::_stHostSettings& settings = hostagent::Settings();
    if (!ResolveMachineUuid(settings.strMachineUuid, strWhy)) {
        Report(strWhy);
        return false;
    }
    if (settings.nMqttKeepaliveS < 5 || settings.nMqttKeepaliveS > 65535) {
        Report("mqtt_keepalive_s is a number of seconds from 5 to 65535, not " +
               std::to_string(settings.nMqttKeepaliveS));
        return false;
    }
    m_strMachineUuid = settings.strMachineUuid;
    m_strOwnPrefix = "talvex/" + m_strMachineUuid + "/in/";
    m_strOutPrefix = "talvex/" + m_strMachineUuid + "/out/";
    // With a login, the login is the client id, as a broker that ties the two makes it anyway.
    m_strClientId = settings.strMqttUsername.empty() ? "talvex-host-" + m_strMachineUuid : settings.strMqttUsername;
    if (!StartSpool(vecBrokers) || !StartTrust()) {
        return false;
    }
    if (!settings.strUploadUrl.empty()) {
        // Each upload's record is signed with the machine key, so the uploader starts after it.
        m_pUploader.reset(new CUploader(settings.strOutboxDir, settings.strUploadUrl, m_strMachineUuid,
                                        m_trust.MachineKey(), settings));
        if (!m_pUploader->Start(strWhy)) {
            Report(strWhy);
            return false;
        }
    }
    m_nMaxQueued = settings.nMqttMaxQueuedMessages;
    m_nMaxQueuedBytes = settings.nMqttMaxQueuedMb * 1024 * 1024;
    m_nMaxPayloadKb = settings.nMqttMaxPayloadKb;
    m_client.SetPayloadLimit(settings.nMqttMaxPayloadKb * 1024,
                             [this](const std::string& strTopic, size_t nBytes) { OnOversize(strTopic, nBytes); });
    m_client.SetPublishedFn([this](int nMid) { OnAcknowledged(nMid); });
    m_client.SetHoldFn([this] { return HoldReading(); });
    m_client.SetKeepAlive(static_cast<int>(settings.nMqttKeepaliveS));
    WatchPresence();
    m_client.SetSubscribedFn([this] {
        Report("listening on " + m_strOwnPrefix + "+ and " + kFleetInPrefix + "+");
    });
    const bool bStarted = m_client.Start(
        vecBrokers, m_strClientId, true, settings,
        [this](const std::string& strTopic, const std::string& strPayload, bool bRetained) {
            OnBrokerMessage(strTopic, strPayload, bRetained);
        },
        [this] {
            // Before our own presence goes out, so that the retained one it brings is the last
            // another host under our id left.
            m_client.Subscribe(m_strStatusTopic, 0);
            // The command topics too: the broker takes a connection's packets in order, so what
            // a relay sends on seeing this host online finds the subscription there, also on
            // the first connect of a new session.
            m_client.Subscribe(m_strOwnPrefix + "+");
            m_client.Subscribe(std::string(kFleetInPrefix) + "+");
            PublishOnline();
            // Kept by the broker for operators to pin, and sent again on each connect in case
            // the broker lost it.
            m_client.Publish("talvex/" + m_strMachineUuid + "/key", m_trust.MachineKey().PublicBase64(), true);
            std::lock_guard<std::mutex> lock(m_pubMutex);
            for (const CSpool::_stEntry& entry : m_vecUnsent) {
                PublishSpooled(entry.nSeq, entry.strTopic, entry.strPayload);
            }
            m_vecUnsent.clear();
        },
        strWhy);
    if (!bStarted) {
        Report(strWhy);
        return false;
    }
    Report("machine " + m_strMachineUuid + " on broker " + EndpointsText(vecBrokers));
    return true;
}

bool CMqttTransport::StartTrust()
{
    _stTrustSettings trust;
    std::string strWhy;
    _stTrustIo io;
    // Watched, so that a stop signal under a command that does not end still ends the host.
    io.fnDeliver = [this](const std::string& strType, const std::string& strBody) {
        // Only what reaches the module is marked: a message dropped or refused may be checked
        // again after a restart, as it has the same outcome, and is not slowed by the write.
        if (m_nHandlingSeq != 0) {
            m_spool.MarkStarted(m_nHandlingSeq);
        }
        return DeliverWatched(strType, strBody);
    };
    io.fnPublish = [this](const std::string& strType, const std::string& strPayload) {
        PublishKept(strType, strPayload);
    };
    io.fnIsRedelivery = [this](const std::string& strType, const std::string& strPayload) {
        return IsRepeat({strType, strPayload});
    };
    if (!TrustSettingsFrom(hostagent::Settings(), trust, strWhy) ||
        !m_trust.Start(trust, m_strMachineUuid, std::move(io), strWhy)) {
        Report(strWhy);
        return false;
    }
    return true;
}

void CMqttTransport::ConnectSinks()
{
    hostagent::SetOutgoingSink([this](const hostagent::_stOutMsg& msg) {
        const std::string strPayload = m_trust.Outgoing(msg.strType, msg.strBody);
        if (!strPayload.empty()) {
            PublishKept(msg.strType, strPayload);
        }
    });
    hostagent::SetUploadSink([this](const hostagent::_stUpload& upload) {
        std::string strAnnounce = "{";
        AppendTextMember(strAnnounce, "name", upload.strStoredName);
        AppendTextMember(strAnnounce, "source", upload.strSource);
        strAnnounce += ", \"size\": " + std::to_string(upload.nSize) + "}";
        const std::string strPayload = m_trust.Outgoing("UPLOAD", strAnnounce);
        if (!strPayload.empty()) {
            PublishKept("UPLOAD", strPayload);
        }
        if (m_pUploader) {
            m_pUploader->Add(upload.strStoredName);
        }
    });
}

void CMqttTransport::OnBrokerMessage(const std::string& strTopic, const std::string& strPayload, bool bRetained)
{
    if (strTopic == m_strStatusTopic) {
        OnOwnPresence(strPayload);
        return;
    }
    // A retained command would run again on every reconnect of every machine.
    if (bRetained) {
        Report("retained message on " + strTopic + " skipped");
        return;
    }
    // The library acknowledged it already: from here on the spool is its only copy.
    uint64_t nSeq = 0;
    std::string strWhy;
    if (!m_spool.Add(CSpool::_enBox::kIn, strTopic, strPayload, nSeq, strWhy)) {
        Report(strWhy + "; the message is handled but not kept");
        nSeq = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (StopRequested() || m_bClosing) {
            Report("message on " + strTopic + " kept for the next start: the host is stopping");
            return;
        }
        m_nQueuedBytes += strPayload.size();
        m_queIncoming.push_back({strTopic, strPayload, nSeq});
    }
    const uint64_t nOne = 1;
    (void)!write(m_nQueueFd, &nOne, sizeof(nOne));
}

bool CMqttTransport::HoldReading()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // What one read of the network thread brought in goes in past the bound, and a message
    // larger than the byte bound alone once the queue is empty.
    const bool bFull = !m_bClosing && !m_queIncoming.empty() &&
                       (m_queIncoming.size() >= m_nMaxQueued || m_nQueuedBytes >= m_nMaxQueuedBytes);
    if (bFull && !m_bHeldBack) {
        m_bHeldBack = true;
        Report("queue full (" + std::to_string(m_queIncoming.size()) + " messages, " + std::to_string(m_nQueuedBytes) +
               " bytes): reading from the broker waits until it drains");
    }
    return bFull;
}

void CMqttTransport::OnOversize(const std::string& strTopic, size_t nBytes)
{
    const int64_t nNow = NowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nOversizeUnreported;
    if (m_nLastOversizeReportMs != 0 && nNow - m_nLastOversizeReportMs < kOversizeReportMs) {
        return;
    }
    Report("dropped " + std::to_string(m_nOversizeUnreported) + " message(s) over mqtt_max_payload_kb (" +
           std::to_string(m_nMaxPayloadKb) + " KiB), the last on " + strTopic + " with " + std::to_string(nBytes) +
           " bytes");
    m_nLastOversizeReportMs = nNow;
    m_nOversizeUnreported = 0;
}

void CMqttTransport::Run()
{
    while (!StopRequested()) {
        if (TakeReopenRequest()) {
            m_trust.ReopenAudit();
        }
        // Wakes up for the counts of dropped messages that fall due while nothing arrives.
        const int64_t nDueMs = m_trust.ReportCounts();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_queIncoming.empty()) {
            const _stIncoming incoming = std::move(m_queIncoming.front());
            m_queIncoming.pop_front();
            m_nQueuedBytes -= incoming.strPayload.size();
            // Reported again only once it has emptied, not at every message that finds it full.
            const bool bResume = m_bHeldBack && m_queIncoming.size() < m_nMaxQueued &&
                                 m_nQueuedBytes < m_nMaxQueuedBytes;
            if (m_queIncoming.empty()) {
                m_bHeldBack = false;
            }
            lock.unlock();
            if (bResume) {
                m_client.ResumeReading();
            }
            m_nHandlingSeq = incoming.nSeq;
            Handle(incoming);
            m_nHandlingSeq = 0;
            if (incoming.nSeq != 0) {
                m_spool.Remove(CSpool::_enBox::kIn, incoming.nSeq);
            }
            continue;
        }
        lock.unlock();
        struct pollfd fds[2] = {{m_nQueueFd, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
        if (poll(fds, 2, nDueMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(nDueMs + 1, 60000))) < 0 &&
            errno != EINTR) {
            Report(std::string("poll: ") + strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t nCount = 0;
            (void)!read(m_nQueueFd, &nCount, sizeof(nCount));
        }
        if (fds[1].revents & POLLIN) {
            DrainWakeups();
        }
    }
}

void CMqttTransport::Handle(const _stIncoming& incoming)
{
    const std::string& strTopic = incoming.strTopic;
    std::string strType;
    if (strTopic.compare(0, m_strOwnPrefix.size(), m_strOwnPrefix) == 0) {
        strType = strTopic.substr(m_strOwnPrefix.size());
    } else if (strTopic.compare(0, strlen(kFleetInPrefix), kFleetInPrefix) == 0) {
        strType = strTopic.substr(strlen(kFleetInPrefix));
    }
    if (!IsPlainTopicLevel(strType)) {
        Report("message on " + strTopic + " is not for this machine; skipped");
        return;
    }
    const bool bOwn = strTopic.compare(0, m_strOwnPrefix.size(), m_strOwnPrefix) == 0;
    if (incoming.bInterrupted) {
        m_trust.AnswerInterrupted(bOwn ? m_strMachineUuid : "all", strType, incoming.strPayload);
        return;
    }
    m_trust.Handle(bOwn ? m_strMachineUuid : "all", strType, incoming.strPayload);
}

bool CMqttTransport::IsRepeat(const _stIncoming& incoming)
{
    const int64_t nNow = NowMs();
    while (!m_queRecent.empty() && (m_queRecent.size() * kRememberedBytes >= kMaxRememberedBytes ||
                                    nNow - m_queRecent.front().second > kRepeatWindowMs)) {
        m_setRecent.erase(m_queRecent.front().first);
        m_queRecent.pop_front();
    }
    const uint64_t nDigest = Digest(incoming.strTopic, incoming.strPayload);
    if (!m_setRecent.insert(nDigest).second) {
        return true;
    }
    m_queRecent.emplace_back(nDigest, nNow);
    return false;
}

bool CMqttTransport::StartSpool(const std::vector<_stMqttEndpoint>& vecBrokers)
{
    const std::string& strStateDir = hostagent::Settings().strStateDir;
    std::string strWhy;
    if (!LockInstance(strStateDir, hostagent::Settings().strLockDir, "talvex-host-" + m_strMachineUuid,
                      vecBrokers, strWhy) ||
        !m_spool.Open(strStateDir + "/spool", strWhy)) {
        Report(strWhy);
        return false;
    }
    m_nQueueFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nQueueFd < 0) {
        Report(std::string("eventfd: ") + strerror(errno));
        return false;
    }
    // Answered first, as interrupted, so that whoever sent them learns what became of them.
    for (CSpool::_stEntry& entry : m_spool.TakeInterrupted()) {
        Report("message on " + entry.strTopic + " was being handled when the host last ended; not handled again");
        m_nQueuedBytes += entry.strPayload.size();
        m_queIncoming.push_back({std::move(entry.strTopic), std::move(entry.strPayload), 0, true});
    }
    const size_t nInterrupted = m_queIncoming.size();
    // Handled first, in the order they came, before anything the broker sends now.
    std::vector<CSpool::_stEntry> vecWaiting = m_spool.TakeWaiting();
    for (CSpool::_stEntry& entry : vecWaiting) {
        m_nQueuedBytes += entry.strPayload.size();
        m_queIncoming.push_back({std::move(entry.strTopic), std::move(entry.strPayload), entry.nSeq});
    }
    m_vecUnsent = m_spool.TakeUnsent();
    if (m_queIncoming.size() > nInterrupted || !m_vecUnsent.empty()) {
        Report("spool: " + std::to_string(m_queIncoming.size() - nInterrupted) + " message(s) to handle and " +
               std::to_string(m_vecUnsent.size()) + " to send from the last run");
    }
    if (!m_queIncoming.empty()) {
        const uint64_t nCount = m_queIncoming.size();
        (void)!write(m_nQueueFd, &nCount, sizeof(nCount));
    }
    return true;
}

void CMqttTransport::PublishKept(const std::string& strType, const std::string& strPayload)
{
    const std::string strTopic = m_strOutPrefix + strType;
    uint64_t nSeq = 0;
    std::string strWhy;
    if (!m_spool.Add(CSpool::_enBox::kOut, strTopic, strPayload, nSeq, strWhy)) {
        Report(strWhy + "; the message is sent but not kept");
        m_client.Publish(strTopic, strPayload);
        return;
    }
    std::lock_guard<std::mutex> lock(m_pubMutex);
    PublishSpooled(nSeq, strTopic, strPayload);
}

void CMqttTransport::PublishSpooled(uint64_t nSeq, const std::string& strTopic, const std::string& strPayload)
{
    // The acknowledgement waits for m_pubMutex, so it always finds its id here.
    int nMid = 0;
    if (m_client.Publish(strTopic, strPayload, false, &nMid)) {
        m_mapInFlight[nMid] = nSeq;
    }
}

void CMqttTransport::OnAcknowledged(int nMid)
{
    std::lock_guard<std::mutex> lock(m_pubMutex);
    const auto it = m_mapInFlight.find(nMid);
    if (it != m_mapInFlight.end()) {
        m_spool.Remove(CSpool::_enBox::kOut, it->second);
        m_mapInFlight.erase(it);
    }
}

void CMqttTransport::WatchPresence()
{
    m_strStatusTopic = PresenceTopic(m_strMachineUuid);
    m_client.SetWill(m_strStatusTopic,
                     [this] { return WillPresence(m_strMachineUuid, UnixMillis(), m_trust.MachineKey()); });
    m_client.PreferV5([this] {
        orv::CGetTickClock* pClock = orv::CGetTickClock::GetInstance();
        if (pClock == nullptr) {
            return;
        }
        m_bTakenOver = true;
        if (m_takenOverLimit.Due(pClock->GetClock())) {
            Report("the broker ended this host's connection: another client connected under its client id \"" +
                   m_strClientId + "\", as a second host with the machine id \"" + m_strMachineUuid +
                   "\" does; give each host its own machine_uuid");
        }
    });
    m_client.SetLostFn([this] {
        // The host's singletons go before the transport does; a loss seen after that is no
        // longer anybody's concern.
        orv::CGetTickClock* pClock = orv::CGetTickClock::GetInstance();
        if (pClock == nullptr) {
            return;
        }
        // Where the broker gave its reason, the guess is not needed.
        if (m_takeover.OnLost(m_nUpAtMs, pClock->GetClock()) && !m_bTakenOver) {
            Report("another host is probably using the machine id \"" + m_strMachineUuid +
                   "\": the broker ended this host's connection soon after it was made " + m_takeover.Pattern() +
                   ", as it does when a second client logs in under the same id; give each host its own "
                   "machine_uuid");
        }
    });
}

void CMqttTransport::OnOwnPresence(const std::string& strPayload)
{
    orv::CGetTickClock* pClock = orv::CGetTickClock::GetInstance();
    std::string strOther;
    if (pClock != nullptr &&
        m_idClash.OnPresence(m_strMachineUuid, strPayload, m_trust.MachineKey(), pClock->GetClock(), strOther)) {
        Report("another machine uses the machine id \"" + m_strMachineUuid + "\": its presence is signed by the key " +
               strOther + ", this machine's key is " + m_trust.MachineKey().Fingerprint() +
               "; give each host its own machine_uuid");
    }
}

void CMqttTransport::PublishOnline()
{
    if (orv::CGetTickClock* pClock = orv::CGetTickClock::GetInstance()) {
        m_nUpAtMs = pClock->GetClock();
    }
    const CEd25519Key& key = m_trust.MachineKey();
    m_client.Publish(m_strStatusTopic,
                     OnlinePresence(m_strMachineUuid, UnixMillis(), TALVEX_VERSION, key, m_trust.Labels(),
                                    m_trust.AllowsUnsigned()),
                     true);
}

void CMqttTransport::PublishOffline()
{
    // Without a connection the broker has sent the will, or will once the keepalive lapses;
    // a message queued now would only hold up the end.
    if (m_client.IsConnected()) {
        m_client.Publish(m_strStatusTopic, OfflinePresence(m_strMachineUuid, UnixMillis(), m_trust.MachineKey()), true);
    }
}

void CMqttTransport::GoOffline(int nMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
    }
    // The acknowledgements waited for below are read, whatever waits in the queue.
    m_client.ResumeReading();
    PublishOffline();
    m_client.WaitPublished(nMs);
    // Without the DISCONNECT the broker would follow the offline with the will.
    m_client.Disconnect(nMs);
}

void CMqttTransport::FlushBeforeExit()
{
    m_trust.FinishBeforeExit();
    m_trust.ReportCounts(true);
    GoOffline(kFlushMs);
}

void CMqttTransport::Stop()
{
    m_trust.ReportCounts(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
    }
    // The acknowledgements of the last answers are read again.
    m_client.ResumeReading();
    SetBeforeAbandon(nullptr);
    if (m_pUploader) {
        m_pUploader->Stop();
    }
    // A clean DISCONNECT discards the will: controllers learn of the stop from this instead,
    // acknowledged within the flush below.
    PublishOffline();
    m_client.Stop(kFlushMs);
}

}  // namespace talvexhost
