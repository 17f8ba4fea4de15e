// The fleet transport: the module's messages through an MQTT broker instead of standard input
// and output. Incoming on "talvex/<machine-uuid>/in/<type>" and "talvex/all/in/<type>", each a
// signed command envelope that passes the trust layer (HostTrust.h), or in a lab the bare body;
// outgoing on "talvex/<machine-uuid>/out/<type>", signed with the machine key, uploads
// announced on ".../out/UPLOAD"; the machine key's public half retained on ".../key".
//
// Messages are queued by the network thread and handled one after the other on the thread
// that calls Run(), as the stream form does: one delivery context, in arrival order. The
// queue is bounded (mqtt_max_queued_messages, mqtt_max_queued_mb): when it is full the network
// thread reads no more from the broker until there is room, so the broker keeps the rest, yet
// never waits itself: what the host publishes, its acknowledgements and the keepalive go on
// however long the command ahead takes. A payload over mqtt_max_payload_kb is dropped.
//
// What arrives is kept in the spool (Spool.h) before it is queued and until it was handled;
// what is published, until the broker acknowledged it. On a stop signal the host reads no
// further, lets the running command finish (stop_grace_s), and leaves the rest in the spool
// for its next start, which handles it first. Two hosts that would share the state directory
// or, on one broker, the client id are refused at start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "hostagent/fleetlib/MqttClient.h"
#include "hostagent/talvex-host/Transport.h"
#include "hostagent/talvex-host/fleet/HostPresence.h"
#include "hostagent/talvex-host/fleet/HostTrust.h"
#include "hostagent/talvex-host/fleet/Spool.h"
#include "hostagent/talvex-host/fleet/Uploader.h"

namespace talvexhost {

// The machine id "/etc/machine-id" holds (32 hex digits) written as a UUID; false when the
// file is missing or holds something else.
bool MachineIdAsUuid(const std::string& strPath, std::string& strUuid);

// The machine_uuid setting `strUuid` checked, or when left at its default the machine's own id
// put in its place; false with the reason when neither can name this machine on the broker.
bool ResolveMachineUuid(std::string& strUuid, std::string& strWhy);

class CMqttTransport final : public ITransport {
public:
    // `strUrl`: mqtt://HOST[:PORT] or mqtts://HOST[:PORT].
    explicit CMqttTransport(const std::string& strUrl);
    ~CMqttTransport() override;

    // Checks the URL and the machine id (the machine_uuid setting, or the machine's own id
    // when that is left at its default, written back into the settings), connects, and sends
    // every outgoing message and upload to the broker. False (reported) when they cannot work.
    bool Start() override;
    // Handles the queued messages until a stop signal.
    void Run() override;
    // Sends what is still queued (a few seconds at most) and disconnects.
    void Stop() override;
    int Finish() override { return 0; }

private:
    struct _stIncoming {
        std::string strTopic;
        std::string strPayload;
        uint64_t nSeq = 0;  // in the spool; 0: not kept there
        bool bInterrupted = false;  // being handled when the host last ended: refused, never run
    };

    bool Connect();
    bool StartTrust();
    // Takes the state directory for this host alone and reads the spool into the queue.
    bool StartSpool(const std::vector<_stMqttEndpoint>& vecBrokers);
    // Publishes on this machine's out topic, kept in the spool until the broker acknowledges it.
    void PublishKept(const std::string& strType, const std::string& strPayload);
    // Publishes a message that is in the spool as `nSeq`; under m_pubMutex.
    void PublishSpooled(uint64_t nSeq, const std::string& strTopic, const std::string& strPayload);
    void OnAcknowledged(int nMid);
    void ConnectSinks();
    // Sets the last will and watches for connections taken over by a host under the same id.
    void WatchPresence();
    // The retained presence on the status topic, online on each connect (on the network
    // thread) and offline on a stop.
    void PublishOnline();
    // A presence on our own status topic: another machine's, signed, is reported.
    void OnOwnPresence(const std::string& strPayload);
    void PublishOffline();
    // For a process about to end without Stop(): the offline presence and what was published
    // before it get `nMs` to be acknowledged, the DISCONNECT as long to go out.
    void GoOffline(int nMs);
    // Gives the answers sent so far a few seconds to be acknowledged, for a process that is
    // about to end without Stop(), and goes offline.
    void FlushBeforeExit();
    void OnBrokerMessage(const std::string& strTopic, const std::string& strPayload, bool bRetained);
    // Reports a payload over the limit; at most one line a minute, counting the rest.
    void OnOversize(const std::string& strTopic, size_t nBytes);
    // Whether the network thread is to read no more for now: the queue is full. On the network
    // thread, which never waits for the queue to drain (the keepalive goes on meanwhile).
    bool HoldReading();
    void Handle(const _stIncoming& incoming);
    // True when the same message was handled shortly before: the broker delivers a QoS 1
    // message again when it missed our acknowledgement, and it must not run twice.
    bool IsRepeat(const _stIncoming& incoming);

    std::string m_strUrl;
    CHostTrust m_trust;
    CMqttClient m_client;
    std::unique_ptr<CUploader> m_pUploader;
    std::string m_strMachineUuid;
    std::string m_strOwnPrefix;    // "talvex/<uuid>/in/"
    std::string m_strOutPrefix;    // "talvex/<uuid>/out/"
    std::string m_strClientId;
    int m_nQueueFd = -1;           // an eventfd: counts queued messages for poll()
    std::mutex m_mutex;
    std::deque<_stIncoming> m_queIncoming;
    size_t m_nQueuedBytes = 0;
    size_t m_nMaxQueued = 0;
    size_t m_nMaxQueuedBytes = 0;
    unsigned long m_nMaxPayloadKb = 0;
    bool m_bHeldBack = false;  // reading is held until there is room; reported once each time
    bool m_bClosing = false;
    int64_t m_nLastOversizeReportMs = 0;  // 0: none reported yet
    unsigned long m_nOversizeUnreported = 0;
    std::deque<std::pair<uint64_t, int64_t>> m_queRecent;  // digest, time handled (ms), oldest first
    std::unordered_set<uint64_t> m_setRecent;              // the digests in m_queRecent
    CSpool m_spool;
    uint64_t m_nHandlingSeq = 0;  // the spooled message being handled, on Run()'s thread
    std::mutex m_pubMutex;                  // guards what follows
    std::map<int, uint64_t> m_mapInFlight;  // message id, its place in the spool
    std::vector<CSpool::_stEntry> m_vecUnsent;  // from the last run, sent on the first connect
    std::string m_strStatusTopic;
    CTakeoverWatch m_takeover;       // on the network thread
    CIdClashWatch m_idClash;         // on the network thread
    CReportLimit m_takenOverLimit;   // on the network thread
    bool m_bTakenOver = false;       // the broker said so once: on the network thread
    int64_t m_nUpAtMs = 0;           // when the last connect was accepted, on the tick clock
};

}  // namespace talvexhost
