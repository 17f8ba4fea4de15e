// A connection to an MQTT broker, shared by the host's fleet transport and talvex-ctl: the
// broker URLs (one per node of a cluster), the login and TLS files from the host's settings,
// QoS 1 both ways, and a network thread of its own that reconnects with bounded back-off,
// moving to the next node when one goes away.
//
// The login and the key never reach a log line or the terminal: only the broker's address
// and the library's own error texts are reported.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "hostagent/hostlib/HostAgent.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace talvexhost {

struct _stMqttEndpoint {
    bool bTls = false;
    std::string strHost;
    int nPort = 0;
};

// Takes "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" (ports 1883 and 8883 by default;
// "[v6addr]" in brackets) apart; false with the reason otherwise. A login in the URL is
// refused: it belongs in the settings file, not on a command line that `ps` shows.
bool ParseMqttUrl(const std::string& strUrl, _stMqttEndpoint& endpoint, std::string& strWhy);

// Takes a comma-separated list of broker URLs apart, one per node of one cluster, each as
// ParseMqttUrl takes it, in the order they are tried. Refused: an empty item, a node listed
// twice, and plain and TLS nodes mixed (a lost node must not move the connection, and the
// login with it, to an unencrypted one).
bool ParseMqttUrls(const std::string& strUrls, std::vector<_stMqttEndpoint>& vecEndpoints, std::string& strWhy);

// "HOST:PORT" of each node, comma-separated: what a report or a lock names the brokers by.
std::string EndpointsText(const std::vector<_stMqttEndpoint>& vecEndpoints);

// True when `strLevel` can stand as one level of a topic name: not empty, no "/", no
// wildcard, no NUL.
bool IsPlainTopicLevel(const std::string& strLevel);

class CMqttClient {
public:
    // Called on the network thread for each message, in the order of arrival.
    using MessageFn = std::function<void(const std::string& strTopic, const std::string& strPayload, bool bRetained)>;
    // Called on the network thread after each accepted connect; subscribe here.
    using ConnectFn = std::function<void()>;

    CMqttClient();
    ~CMqttClient();
    CMqttClient(const CMqttClient&) = delete;
    CMqttClient& operator=(const CMqttClient&) = delete;

    // Sets the connection up and starts the network thread, which connects to the first of
    // `vecEndpoints`, and after every failed attempt or lost connection goes on to the next
    // (the last to the first), waiting 0.5 s doubling to 10 s once each node was tried in a row.
    // `bPersistent`: the broker keeps the session (subscriptions, queued QoS 1 messages) while
    // we are away; a cluster that copies sessions between its nodes hands it to the next node.
    // False with the reason when the settings cannot work (bad TLS files, no memory).
    bool Start(const std::vector<_stMqttEndpoint>& vecEndpoints, const std::string& strClientId, bool bPersistent,
               const hostagent::_stHostSettings& settings, MessageFn fnMessage, ConnectFn fnConnect,
               std::string& strWhy);
    // One broker: a list of one.
    bool Start(const _stMqttEndpoint& endpoint, const std::string& strClientId, bool bPersistent,
               const hostagent::_stHostSettings& settings, MessageFn fnMessage, ConnectFn fnConnect,
               std::string& strWhy)
    {
        return Start(std::vector<_stMqttEndpoint>{endpoint}, strClientId, bPersistent, settings, std::move(fnMessage),
                     std::move(fnConnect), strWhy);
    }

    // QoS 1 unless `nQos` says otherwise: a broker drops QoS 0 messages only when it cannot
    // hand them over at once (Mosquitto: once max_queued_messages packets wait unwritten to
    // the client's socket, which a client that keeps reading never lets happen), never because
    // its queue of QoS 1 messages for the client is full, and keeps none while the client is away. While the broker is away the message
    // waits in memory and goes out once the connection is back. False only when the library
    // refuses it (a bad topic, no memory).
    bool Subscribe(const std::string& strTopic, int nQos = 1);
    bool Unsubscribe(const std::string& strTopic);
    // `bRetain`: the broker keeps it for every later subscriber. `pMid`: the message's id, as
    // the function SetPublishedFn names is called with once the broker acknowledged it.
    bool Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain = false,
                 int* pMid = nullptr);

    // Whether "connected to broker ..." is reported on the first connect (later ones after a
    // failure always are). Before Start().
    void SetReportFirstConnect(bool bReport) { m_bReportFirstConnect = bReport; }
    // Whether the reasons connects fail for are reported before the first one succeeds (later
    // ones always are): a program that gives up when the broker cannot be reached reports
    // LastError() itself. Before Start().
    void SetReportEarlyFailures(bool bReport) { m_bReportEarlyFailures = bReport; }
    // Called on the network thread once the broker confirmed the subscriptions made on a
    // connect. Before Start().
    void SetSubscribedFn(std::function<void()> fn) { m_fnSubscribed = std::move(fn); }

    // The message the broker publishes (QoS 1, retained) when the connection ends without our
    // DISCONNECT; a clean Stop() sends none. `fnPayload` makes it before each connect, as the
    // broker takes it with the connect. Before Start().
    void SetWill(const std::string& strTopic, std::function<std::string()> fnPayload)
    {
        m_strWillTopic = strTopic;
        m_fnWillPayload = std::move(fnPayload);
    }
    // Called on the network thread each time a connection the broker had accepted ends, but
    // not for the one Stop() ends. Before Start().
    void SetLostFn(std::function<void()> fn) { m_fnLost = std::move(fn); }

    // Speak MQTT v5 where the broker does (falling back to 3.1.1 for good when it refuses the
    // version), so that the broker says why it ends a connection: `fnTakenOver` is called on
    // the network thread when it ended ours because another client connected under our id.
    // Before Start().
    void PreferV5(std::function<void()> fnTakenOver)
    {
        m_bV5 = true;
        m_fnTakenOver = std::move(fnTakenOver);
    }

    // Called on the network thread with the id of each message the broker acknowledged, with
    // no lock of this client held. Before Start().
    void SetPublishedFn(std::function<void(int nMid)> fn) { m_fnPublished = std::move(fn); }

    // Messages with a payload over `nMaxBytes` are not handed on (nor copied): `fnDropped` is
    // called with each one's topic and size instead, on the network thread. Before Start().
    void SetPayloadLimit(size_t nMaxBytes, std::function<void(const std::string& strTopic, size_t nBytes)> fnDropped)
    {
        m_nMaxPayload = nMaxBytes;
        m_fnDropped = std::move(fnDropped);
    }

    // Back-pressure: while `fnHold` (asked on the network thread, with no lock of this client
    // held) says so, nothing more is read from the broker, which keeps the rest queued, while
    // what we publish, our acknowledgements and the keepalive go on; the network thread never
    // waits for the reader. ResumeReading() tells it to ask again. Before Start().
    void SetHoldFn(std::function<bool()> fn) { m_fnHold = std::move(fn); }
    // Acknowledgements held until what they acknowledge is kept: the message function only
    // takes each message in, and `fnSettle` (on the network thread) waits until all taken in
    // since its last call are kept, before any of their acknowledgements goes out. While
    // connected, as many messages as the socket holds, up to `nMax`, are taken in before one
    // call; a message read otherwise (with the connect) is settled on its own. False drops the
    // connection, none of them acknowledged, and the broker sends them again to a kept session.
    // Before Start().
    void SetSettleFn(size_t nMax, std::function<bool()> fnSettle)
    {
        m_nMaxUnsettled = nMax < 1 ? 1 : nMax;
        m_fnSettle = std::move(fnSettle);
    }
    void ResumeReading();
    // Seconds of silence after which each side checks the other is there; the broker ends a
    // connection it hears nothing on for one and a half times this. 5 at least; before Start().
    void SetKeepAlive(int nSeconds) { m_nKeepAliveS = nSeconds < 5 ? 5 : nSeconds; }

    // True while connected and accepted by the broker.
    bool IsConnected();
    // Why the last connect failed, such as "Connection refused" or "the TLS handshake failed";
    // empty once connected, and while the first attempt has neither failed nor succeeded.
    std::string LastError();
    // Waits up to `nMs` until the broker confirmed every subscription asked for since the
    // last connect; true when it has and the connection is up.
    bool WaitSubscribed(int nMs);
    // How many connects the broker has accepted so far: a reader of retained messages that sees
    // it change knows its read spans a lost connection.
    unsigned long Connects();
    // Waits up to `nMs` for a connect to be accepted; true when connected.
    bool WaitConnected(int nMs);
    // Waits up to `nMs` for a connect to be accepted or to fail on every node (refused, a name
    // that does not resolve, a failed handshake, a refused login); true when connected. A program that
    // gives up on a broker it cannot reach learns it at once instead of after its timeout.
    bool WaitFirstOutcome(int nMs);
    // Waits up to `nMs` until the broker has acknowledged every message published so far.
    bool WaitPublished(int nMs);

    // From the message callback only: ends the connection at once, sending nothing of what is
    // queued, the acknowledgement of the message being handled included (libmosquitto queues
    // it before the callback and sends it after). A client with a kept session then gets every
    // message it has not acknowledged again after the reconnect, so one it could not keep is
    // not lost.
    void DropConnection();

    // Gives queued messages up to `nFlushMs` to be acknowledged, disconnects and stops the
    // network thread. Safe to call twice.
    void Stop(int nFlushMs);
    // Sends the DISCONNECT and waits up to `nMs` for the connection to close and the network
    // thread to end, never longer: for a process about to end at once, whose other threads may
    // hold the network thread up. True when it closed.
    bool Disconnect(int nMs);

private:
    void NetworkLoop();
    // Hands the library the will for the next connect; true without one.
    bool SetWillNow();
    // One turn of the network thread while reading is held: writes what waits and keeps the
    // connection alive, reads nothing. The library's own keepalive would wait for the answer
    // to its ping behind what is not read, and end the connection when it does not see it.
    int LoopHeld();
    // One turn of the network thread with SetSettleFn, while connected: reads what the socket
    // holds (up to m_nMaxUnsettled messages), settles it, then writes and keeps the connection
    // alive.
    int LoopSettled();
    // Wakes a LoopHeld() or LoopSettled() for something to write.
    void WakeHeld();
    // Tells the network thread to send the DISCONNECT and end.
    void RequestDisconnect();
    // Joins the network thread once, whichever of Stop and Disconnect gets there; until then
    // it is started.
    void JoinLoop();
    bool LoopStarted();
    static void OnConnect(mosquitto* pMosq, void* pUser, int nRc);
    static void OnDisconnect(mosquitto* pMosq, void* pUser, int nRc);
    static void OnDisconnectV5(mosquitto* pMosq, void* pUser, int nRc, const mqtt5__property* pProps);
    // The version for the next connect; for v5, the CONNECT's session expiry that keeps a
    // persistent session as 3.1.1 keeps it.
    bool SetProtocol(std::string& strWhy);
    static void OnPublish(mosquitto* pMosq, void* pUser, int nMid);
    static void OnSubscribe(mosquitto* pMosq, void* pUser, int nMid, int nQosCount, const int* pGrantedQos);
    static void OnMessage(mosquitto* pMosq, void* pUser, const mosquitto_message* pMsg);
    // Asks again for the subscriptions the broker refused whose wait is over.
    void SubscribeRefusedAgain();

    // The TLS files, opened as trusted paths at Start(): the library reads them through these
    // descriptors (/proc/self/fd/N) at each connection, so what was checked is what it reads.
    // Closed with the client.
    std::string TlsFile(const std::string& strPath, bool bSecret, std::string& strWhy);
    std::vector<int> m_vecTlsFds;

    // The node of `m_vecEndpoints` connected to or being tried, as "HOST:PORT"; under m_mutex.
    std::string CurrentBroker();

    mosquitto* m_pMosq = nullptr;
    std::vector<_stMqttEndpoint> m_vecEndpoints;
    size_t m_nEndpoint = 0;  // the one connected to or being tried; the network thread's own
    MessageFn m_fnMessage;
    ConnectFn m_fnConnect;
    std::function<void()> m_fnSubscribed;
    std::function<void(int)> m_fnPublished;
    std::function<void()> m_fnLost;
    std::function<void()> m_fnTakenOver;
    bool m_bPersistent = false;
    bool m_bV5 = false;          // the next connect speaks v5; on the network thread after Start()
    bool m_bV5Refused = false;   // the broker refused v5: connect again at once with 3.1.1
    std::string m_strWillTopic;  // empty: no will
    std::function<std::string()> m_fnWillPayload;
    size_t m_nMaxPayload = 0;  // 0: no limit
    std::function<void(const std::string&, size_t)> m_fnDropped;
    std::function<bool()> m_fnHold;
    std::function<bool()> m_fnSettle;
    size_t m_nMaxUnsettled = 1;
    size_t m_nUnsettled = 0;           // messages taken in and not settled; the network thread's own
    bool m_bSettledRead = false;       // the network thread reads in LoopSettled()
    int m_nKeepAliveS = 30;
    int m_nWakeFd = -1;                  // an eventfd: something to write, or reading may go on
    std::atomic<bool> m_bHolding{false};  // the network thread is in LoopHeld()
    std::string m_strIdleFilter;         // unsubscribed from to keep a held connection alive
    std::chrono::steady_clock::time_point m_lastIdle;
    std::thread m_thread;
    std::mutex m_joinMutex;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bStop = false;
    bool m_bLoopEnded = false;  // the network thread has returned, or is about to
    bool m_bConnected = false;
    bool m_bEverConnected = false;
    unsigned long m_nConnects = 0;
    bool m_bUpThisAttempt = false;  // the broker accepted the current connect attempt
    bool m_bRefused = false;  // the broker refused the last connect (a login, an id)
    size_t m_nEarlyFailures = 0;  // attempts that failed before the first accepted connect
    bool m_bReportFirstConnect = true;
    bool m_bReportEarlyFailures = true;
    long m_nUnacked = 0;          // QoS 1 messages published and not yet acknowledged
    long m_nUnconfirmedSubs = 0;  // subscriptions asked for and not yet confirmed
    std::map<int, std::string> m_mapSubscribing;  // the topic of each subscription not yet confirmed, by id
    struct _stRefused {
        int nWaitMs = 0;  // doubling from one refusal to the next
        std::chrono::steady_clock::time_point again;
    };
    std::map<std::string, _stRefused> m_mapRefused;  // subscriptions the broker refused, by topic
    std::string m_strLastError;  // so that a broker that stays away is reported once
};

}  // namespace talvexhost
