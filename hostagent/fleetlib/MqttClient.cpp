// The MQTT connection.
#include "hostagent/fleetlib/MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/orv/TrustedPath.h"
#include "hostagent/fleetlib/Report.h"

namespace talvexhost {

namespace {

const int kFirstBackoffMs = 500;
const int kMaxBackoffMs = 10000;
// The network thread looks at the stop flag at least this often; a publish or a disconnect
// wakes it at once anyway.
const int kLoopTimeoutMs = 1000;
// How long a connection must have lasted for its loss to start the back-off afresh.
const int kStableMs = 10000;
// How long Stop() waits for the DISCONNECT to go out.
const int kStopGraceMs = 2000;
// Where Debian keeps the system's CAs, for mqtts without a CA file of its own.
const char* const kSystemCaDir = "/etc/ssl/certs";

void InitLibraryOnce()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] { mosquitto_lib_init(); });
}

// An encrypted key is refused rather than asked for on a terminal the service has not got.
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

bool ParsePort(const std::string& strText, int& nPort)
{
    if (strText.empty() || strText.size() > 5 || strText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    nPort = atoi(strText.c_str());
    return nPort > 0 && nPort < 65536;
}

// The library's text for `nRc`, without its closing full stop.
std::string ErrorText(int nRc)
{
    std::string strText = nRc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(nRc);
    if (!strText.empty() && strText.back() == '.') {
        strText.pop_back();
    }
    return strText;
}

}  // namespace

bool ParseMqttUrl(const std::string& strUrl, _stMqttEndpoint& endpoint, std::string& strWhy)
{
    std::string strRest;
    if (strUrl.compare(0, 7, "mqtt://") == 0) {
        endpoint.bTls = false;
        endpoint.nPort = 1883;
        strRest = strUrl.substr(7);
    } else if (strUrl.compare(0, 8, "mqtts://") == 0) {
        endpoint.bTls = true;
        endpoint.nPort = 8883;
        strRest = strUrl.substr(8);
    } else {
        strWhy = "the broker URL must start with mqtt:// or mqtts://";
        return false;
    }
    if (!strRest.empty() && strRest.back() == '/') {
        strRest.pop_back();
    }
    if (strRest.find('@') != std::string::npos) {
        strWhy = "the broker URL may not hold a login; put mqtt_username and mqtt_password in the settings file";
        return false;
    }
    if (strRest.find_first_of("/?#") != std::string::npos) {
        strWhy = "the broker URL is mqtt[s]://HOST[:PORT], without a path";
        return false;
    }
    std::string strPort;
    if (!strRest.empty() && strRest[0] == '[') {
        const size_t nClose = strRest.find(']');
        if (nClose == std::string::npos) {
            strWhy = "unclosed [ in the broker URL";
            return false;
        }
        endpoint.strHost = strRest.substr(1, nClose - 1);
        if (nClose + 1 < strRest.size()) {
            if (strRest[nClose + 1] != ':') {
                strWhy = "the broker URL is mqtt[s]://HOST[:PORT]";
                return false;
            }
            strPort = strRest.substr(nClose + 2);
            if (strPort.empty()) {
                strWhy = "empty port in the broker URL";
                return false;
            }
        }
    } else {
        const size_t nColon = strRest.find(':');
        endpoint.strHost = strRest.substr(0, nColon);
        if (nColon != std::string::npos) {
            strPort = strRest.substr(nColon + 1);
            if (strPort.empty()) {
                strWhy = "empty port in the broker URL";
                return false;
            }
        }
    }
    if (endpoint.strHost.empty()) {
        strWhy = "no host in the broker URL";
        return false;
    }
    if (!strPort.empty() && !ParsePort(strPort, endpoint.nPort)) {
        strWhy = "bad port \"" + strPort + "\" in the broker URL";
        return false;
    }
    return true;
}

bool ParseMqttUrls(const std::string& strUrls, std::vector<_stMqttEndpoint>& vecEndpoints, std::string& strWhy)
{
    vecEndpoints.clear();
    const bool bList = strUrls.find(',') != std::string::npos;
    size_t nFrom = 0;
    for (;;) {
        const size_t nComma = strUrls.find(',', nFrom);
        const std::string strUrl = strUrls.substr(nFrom, nComma == std::string::npos ? std::string::npos : nComma - nFrom);
        _stMqttEndpoint endpoint;
        if (bList && strUrl.empty()) {
            strWhy = "an empty item in the list of broker URLs (URL,URL,...)";
            return false;
        }
        if (!ParseMqttUrl(strUrl, endpoint, strWhy)) {
            // By its place: the URL itself may hold a login, which is no text to repeat.
            if (bList) {
                strWhy = "broker URL " + std::to_string(vecEndpoints.size() + 1) + " of the list: " + strWhy;
            }
            return false;
        }
        for (const _stMqttEndpoint& other : vecEndpoints) {
            if (other.strHost == endpoint.strHost && other.nPort == endpoint.nPort) {
                strWhy = "the broker " + EndpointsText({endpoint}) + " is listed twice";
                return false;
            }
        }
        if (!vecEndpoints.empty() && vecEndpoints[0].bTls != endpoint.bTls) {
            strWhy = "the broker URLs are either all mqtts:// or all mqtt://: a lost node must not move the connection "
                     "to an unencrypted one";
            return false;
        }
        vecEndpoints.push_back(endpoint);
        if (nComma == std::string::npos) {
            return true;
        }
        nFrom = nComma + 1;
    }
}

std::string EndpointsText(const std::vector<_stMqttEndpoint>& vecEndpoints)
{
    std::string strText;
    for (const _stMqttEndpoint& endpoint : vecEndpoints) {
        const bool bV6 = endpoint.strHost.find(':') != std::string::npos;
        strText += (strText.empty() ? "" : ",") + (bV6 ? "[" + endpoint.strHost + "]" : endpoint.strHost) + ":" +
                   std::to_string(endpoint.nPort);
    }
    return strText;
}

bool IsPlainTopicLevel(const std::string& strLevel)
{
    return !strLevel.empty() && strLevel.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

CMqttClient::CMqttClient()
{
    InitLibraryOnce();
}

CMqttClient::~CMqttClient()
{
    Stop(0);
    if (m_pMosq != nullptr) {
        mosquitto_destroy(m_pMosq);
    }
    for (const int nFd : m_vecTlsFds) {
        close(nFd);
    }
    if (m_nWakeFd >= 0) {
        close(m_nWakeFd);
    }
}

std::string CMqttClient::TlsFile(const std::string& strPath, bool bSecret, std::string& strWhy)
{
    orv::_stTrustedOpen how;
    how.enKind = bSecret ? orv::TRUSTED_SECRET : orv::TRUSTED_FILE;
    const int nFd = orv::CTrustedPath::Open(strPath, how, strWhy);
    if (nFd < 0) {
        return std::string();
    }
    m_vecTlsFds.push_back(nFd);
    return "/proc/self/fd/" + std::to_string(nFd);
}

std::string CMqttClient::CurrentBroker()
{
    return EndpointsText({m_vecEndpoints[m_nEndpoint]});
}

bool CMqttClient::Start(const std::vector<_stMqttEndpoint>& vecEndpoints, const std::string& strClientId,
                        bool bPersistent, const hostagent::_stHostSettings& settings, MessageFn fnMessage,
                        ConnectFn fnConnect, std::string& strWhy)
{
    if (vecEndpoints.empty()) {
        strWhy = "no broker to connect to";
        return false;
    }
    m_vecEndpoints = vecEndpoints;
    const bool bTls = vecEndpoints[0].bTls;
    m_fnMessage = std::move(fnMessage);
    m_fnConnect = std::move(fnConnect);
    m_bPersistent = bPersistent;
    m_pMosq = mosquitto_new(strClientId.c_str(), !bPersistent, this);
    m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_pMosq == nullptr || m_nWakeFd < 0) {
        strWhy = "cannot create the MQTT client";
        return false;
    }
    // No client subscribes to it: unsubscribing changes nothing, yet the broker answers it.
    m_strIdleFilter = "talvex-idle/" + strClientId;
    mosquitto_threaded_set(m_pMosq, true);
    if (!SetProtocol(strWhy)) {
        return false;
    }
    // Requests and answers are small packets each waited for: without this, every one can
    // sit out the peer's delayed acknowledgement (some 40 ms) before it is sent.
    mosquitto_int_option(m_pMosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_pMosq, OnConnect);
    if (m_bV5) {
        mosquitto_disconnect_v5_callback_set(m_pMosq, OnDisconnectV5);
    } else {
        mosquitto_disconnect_callback_set(m_pMosq, OnDisconnect);
    }
    mosquitto_publish_callback_set(m_pMosq, OnPublish);
    mosquitto_message_callback_set(m_pMosq, OnMessage);
    mosquitto_subscribe_callback_set(m_pMosq, OnSubscribe);
    if (!SetWillNow()) {
        strWhy = "cannot set the last will on " + m_strWillTopic;
        return false;
    }
    // Answers of a long batch wait here while the broker is away; no cap, so none is dropped.
    mosquitto_max_inflight_messages_set(m_pMosq, 0);

    if (!settings.strMqttUsername.empty() &&
        mosquitto_username_pw_set(m_pMosq, settings.strMqttUsername.c_str(),
                                  settings.strMqttPassword.empty() ? nullptr : settings.strMqttPassword.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        strWhy = "the broker login is not usable";
        return false;
    }
    if (settings.strMqttCertFile.empty() != settings.strMqttKeyFile.empty()) {
        strWhy = "mqtt_cert_file and mqtt_key_file go together";
        return false;
    }
    if (bTls) {
        std::string strCaFile;
        std::string strCert;
        std::string strKey;
        if ((!settings.strMqttCaFile.empty() &&
             (strCaFile = TlsFile(settings.strMqttCaFile, false, strWhy)).empty()) ||
            (!settings.strMqttCertFile.empty() &&
             ((strCert = TlsFile(settings.strMqttCertFile, false, strWhy)).empty() ||
              (strKey = TlsFile(settings.strMqttKeyFile, true, strWhy)).empty()))) {
            return false;
        }
        const char* pszCaFile = strCaFile.empty() ? nullptr : strCaFile.c_str();
        const char* pszCaDir = pszCaFile == nullptr ? kSystemCaDir : nullptr;
        const char* pszCert = strCert.empty() ? nullptr : strCert.c_str();
        const char* pszKey = strKey.empty() ? nullptr : strKey.c_str();
        int nRc = mosquitto_tls_set(m_pMosq, pszCaFile, pszCaDir, pszCert, pszKey, NoPassphrase);
        // The broker's certificate and its host name are both checked.
        if (nRc == MOSQ_ERR_SUCCESS) {
            nRc = mosquitto_tls_opts_set(m_pMosq, 1, nullptr, nullptr);
        }
        if (nRc == MOSQ_ERR_SUCCESS) {
            nRc = mosquitto_tls_insecure_set(m_pMosq, false);
        }
        if (nRc != MOSQ_ERR_SUCCESS) {
            strWhy = "the TLS files cannot be used: " + ErrorText(nRc);
            return false;
        }
    } else {
        if (!settings.strMqttCaFile.empty() || !settings.strMqttCertFile.empty()) {
            Report("mqtt_ca_file and mqtt_cert_file are used with mqtts:// only; this connection is not encrypted");
        }
        if (!settings.strMqttUsername.empty() && !settings.strMqttPassword.empty()) {
            Report("warning: mqtt_password goes to the broker unencrypted over mqtt://; anyone on the way can read "
                   "it (use mqtts://)");
        }
    }
    m_thread = std::thread([this] {
        NetworkLoop();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bLoopEnded = true;
        m_cond.notify_all();
    });
    return true;
}

void CMqttClient::NetworkLoop()
{
    int nBackoffMs = kFirstBackoffMs;
    // Attempts since the last wait: a node that goes away is followed by the next at once,
    // and only a whole round of nodes that fail or drop us is waited out.
    size_t nInRow = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop) {
                break;
            }
        }
        // Without waiting for the TCP connect, so that a broker whose address drops packets
        // cannot hold Stop() for the minutes the kernel takes to give up.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bUpThisAttempt = false;
        }
        if (!SetWillNow()) {
            Report("cannot set the last will on " + m_strWillTopic + "; connecting with the last one");
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bV5Refused) {
                m_bV5Refused = false;
                m_bV5 = false;
                m_bRefused = false;
                std::string strWhy;
                SetProtocol(strWhy);
            }
        }
        const _stMqttEndpoint& endpoint = m_vecEndpoints[m_nEndpoint];
        int nRc = mosquitto_connect_async(m_pMosq, endpoint.strHost.c_str(), endpoint.nPort, m_nKeepAliveS);
        std::chrono::steady_clock::time_point upSince;
        bool bWasUp = false;
        std::chrono::steady_clock::time_point stopBy;
        bool bStopping = false;
        while (nRc == MOSQ_ERR_SUCCESS) {
            bool bHold = false;
            if (m_fnHold) {
                std::lock_guard<std::mutex> lock(m_mutex);
                bHold = m_bConnected && !m_bStop;
            }
            bHold = bHold && m_fnHold();
            if (!bHold && m_bHolding) {
                m_bHolding = false;
            }
            bool bSettled = false;
            if (m_fnSettle && !bHold) {
                std::lock_guard<std::mutex> lock(m_mutex);
                bSettled = m_bConnected;
            }
            nRc = bHold ? LoopHeld() : bSettled ? LoopSettled() : mosquitto_loop(m_pMosq, kLoopTimeoutMs, 1);
            SubscribeRefusedAgain();
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bConnected && !bWasUp) {
                bWasUp = true;
                upSince = now;
            }
            if (m_bStop) {
                // The DISCONNECT goes out on a live connection; a broker that does not take it
                // within the grace is left.
                if (!bStopping) {
                    bStopping = true;
                    stopBy = now + std::chrono::milliseconds(kStopGraceMs);
                }
                if (!m_bConnected || now > stopBy) {
                    break;
                }
            }
        }
        bool bLost = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bLost = m_bUpThisAttempt && !m_bStop;
        }
        if (bLost && m_fnLost) {
            m_fnLost();
        }
        // A connection that stays up a while resets the back-off; one the broker drops at
        // once (another client under the same id, say) keeps it growing.
        if (bWasUp && std::chrono::steady_clock::now() - upSince > std::chrono::milliseconds(kStableMs)) {
            nBackoffMs = kFirstBackoffMs;
            nInRow = 0;
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_bConnected = false;
            if (m_bStop) {
                break;
            }
            // A broker of 3.1.1 only: the next attempt, at once, speaks that. Some refuse the
            // version with a CONNACK, others (RabbitMQ 3.10) close the connection on it.
            if (m_bV5 && !bWasUp && !m_bRefused && nRc == MOSQ_ERR_CONN_LOST) {
                m_bV5Refused = true;
            }
            if (m_bV5Refused) {
                continue;
            }
            // The library's own text for a failed handshake says only that TLS went wrong, and
            // for a name that does not resolve only "Lookup error".
            const std::string strNow = endpoint.bTls && !bWasUp && nRc == MOSQ_ERR_TLS ? "the TLS handshake failed"
                                       : nRc == MOSQ_ERR_EAI ? "the name " + endpoint.strHost + " does not resolve"
                                                             : ErrorText(nRc);
            // A refused login was reported by OnConnect already, in the broker's own words.
            if (strNow != m_strLastError && !m_bRefused) {
                m_strLastError = strNow;
                if (m_bReportEarlyFailures || m_bEverConnected) {
                    Report("broker " + CurrentBroker() + ": " + strNow + "; retrying");
                }
            }
            if (!m_bEverConnected) {
                ++m_nEarlyFailures;
            }
            m_cond.notify_all();
            m_nEndpoint = (m_nEndpoint + 1) % m_vecEndpoints.size();
            if (++nInRow >= m_vecEndpoints.size()) {
                nInRow = 0;
                m_cond.wait_for(lock, std::chrono::milliseconds(nBackoffMs), [this] { return m_bStop; });
                nBackoffMs = std::min(nBackoffMs * 2, kMaxBackoffMs);
            }
        }
    }
}

bool CMqttClient::SetProtocol(std::string& strWhy)
{
    if (!m_bV5) {
        // Without the v5 properties of an earlier attempt, which a 3.1.1 connect refuses.
        if (m_bPersistent) {
            mosquitto_connect_bind_v5(m_pMosq, m_vecEndpoints[m_nEndpoint].strHost.c_str(), -1, m_nKeepAliveS, nullptr, nullptr);
        }
        mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        return true;
    }
    mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!m_bPersistent) {
        return true;
    }
    // A v5 session ends with its connection unless the CONNECT says otherwise. The library
    // keeps the properties of its v5 connect for every later connect, the asynchronous one
    // included, which has no form that takes them: they are handed over by a v5 connect that
    // stops at its port, before any connection is tried.
    mosquitto_property* pProps = nullptr;
    const bool bMade =
        mosquitto_property_add_int32(&pProps, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX) == MOSQ_ERR_SUCCESS;
    const int nRc = bMade ? mosquitto_connect_bind_v5(m_pMosq, m_vecEndpoints[m_nEndpoint].strHost.c_str(), -1, m_nKeepAliveS,
                                                      nullptr, pProps)
                          : MOSQ_ERR_NOMEM;
    mosquitto_property_free_all(&pProps);
    if (nRc != MOSQ_ERR_INVAL) {
        strWhy = "cannot set up the MQTT v5 session";
        return false;
    }
    return true;
}

bool CMqttClient::SetWillNow()
{
    if (m_strWillTopic.empty() || !m_fnWillPayload) {
        return true;
    }
    const std::string strPayload = m_fnWillPayload();
    return mosquitto_will_set(m_pMosq, m_strWillTopic.c_str(), static_cast<int>(strPayload.size()), strPayload.data(),
                              1, true) == MOSQ_ERR_SUCCESS;
}

int CMqttClient::LoopHeld()
{
    const int nSock = mosquitto_socket(m_pMosq);
    if (nSock < 0) {
        return MOSQ_ERR_NO_CONN;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!m_bHolding) {
        // At once: the last packet out may be nearly a keepalive old already.
        m_bHolding = true;
        m_lastIdle = now - std::chrono::seconds(m_nKeepAliveS);
    }
    // The broker counts any packet as a sign of life; this one asks nothing of it but its
    // answer, which waits with the rest behind what is not read.
    if (now - m_lastIdle >= std::chrono::seconds(m_nKeepAliveS) / 2) {
        m_lastIdle = now;
        mosquitto_unsubscribe(m_pMosq, nullptr, m_strIdleFilter.c_str());
    }
    // m_bHolding is set before this look, so a publish from now on wakes the poll.
    struct pollfd fds[2] = {{nSock, static_cast<short>(mosquitto_want_write(m_pMosq) ? POLLOUT : 0), 0},
                            {m_nWakeFd, POLLIN, 0}};
    const int nWaitMs = static_cast<int>(std::min<long long>(
        kLoopTimeoutMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                            m_lastIdle + std::chrono::seconds(m_nKeepAliveS) / 2 - now).count() + 1));
    if (poll(fds, 2, nWaitMs < 0 ? 0 : nWaitMs) < 0) {
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t nCount = 0;
        (void)!read(m_nWakeFd, &nCount, sizeof(nCount));
    }
    // A connection that ends is left to the library's own loop, which reads the end and
    // reports it as it always does.
    if (fds[0].revents & (POLLERR | POLLHUP)) {
        m_bHolding = false;
        return mosquitto_loop(m_pMosq, 0, 1);
    }
    if (fds[0].revents & POLLOUT) {
        return mosquitto_loop_write(m_pMosq, 1);
    }
    return MOSQ_ERR_SUCCESS;
}

int CMqttClient::LoopSettled()
{
    const int nSock = mosquitto_socket(m_pMosq);
    if (nSock < 0) {
        return MOSQ_ERR_NO_CONN;
    }
    struct pollfd fds[2] = {{nSock, static_cast<short>(POLLIN | (mosquitto_want_write(m_pMosq) ? POLLOUT : 0)), 0},
                            {m_nWakeFd, POLLIN, 0}};
    if (poll(fds, 2, kLoopTimeoutMs) < 0) {
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t nCount = 0;
        (void)!read(m_nWakeFd, &nCount, sizeof(nCount));
    }
    int nRc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        // The acknowledgements the library queues as it reads wait in its queue until the
        // write below: the messages they acknowledge are settled first.
        m_bSettledRead = true;
        bool bMore = false;
        do {
            nRc = mosquitto_loop_read(m_pMosq, 1);
            struct pollfd more = {nSock, POLLIN, 0};
            bMore = nRc == MOSQ_ERR_SUCCESS && m_nUnsettled < m_nMaxUnsettled && poll(&more, 1, 0) == 1 &&
                    (more.revents & POLLIN) != 0;
        } while (bMore);
        m_bSettledRead = false;
        if (m_nUnsettled > 0) {
            m_nUnsettled = 0;
            if (!m_fnSettle()) {
                DropConnection();
            }
        }
        if (nRc != MOSQ_ERR_SUCCESS) {
            return nRc;
        }
    }
    if (mosquitto_want_write(m_pMosq)) {
        nRc = mosquitto_loop_write(m_pMosq, 1);
        if (nRc != MOSQ_ERR_SUCCESS) {
            return nRc;
        }
    }
    return mosquitto_loop_misc(m_pMosq);
}

void CMqttClient::WakeHeld()
{
    if (m_bHolding || m_fnSettle) {
        const uint64_t nOne = 1;
        (void)!write(m_nWakeFd, &nOne, sizeof(nOne));
    }
}

void CMqttClient::ResumeReading()
{
    if (m_nWakeFd >= 0) {
        const uint64_t nOne = 1;
        (void)!write(m_nWakeFd, &nOne, sizeof(nOne));
    }
}

void CMqttClient::OnConnect(mosquitto*, void* pUser, int nRc)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    if (nRc != 0) {
        std::lock_guard<std::mutex> lock(pThis->m_mutex);
        // A 3.1.1 broker's "unacceptable protocol version" reads as v5's "unsupported".
        if (pThis->m_bV5 && (nRc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || nRc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
            pThis->m_bV5Refused = true;
            return;
        }
        pThis->m_bRefused = true;
        std::string strNow = std::string("refused: ") +
                             (pThis->m_bV5 ? mosquitto_reason_string(nRc) : mosquitto_connack_string(nRc));
        if (strNow.back() == '.') {
            strNow.pop_back();
        }
        if (strNow != pThis->m_strLastError) {
            pThis->m_strLastError = strNow;
            if (pThis->m_bReportEarlyFailures || pThis->m_bEverConnected) {
                Report("broker " + pThis->CurrentBroker() + " " +
                       strNow + "; retrying");
            }
            pThis->m_cond.notify_all();
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pThis->m_mutex);
        pThis->m_nUnconfirmedSubs = 0;
        // The connect callback subscribes to everything anew.
        pThis->m_mapSubscribing.clear();
        pThis->m_mapRefused.clear();
    }
    if (pThis->m_fnConnect) {
        pThis->m_fnConnect();
    }
    std::lock_guard<std::mutex> lock(pThis->m_mutex);
    if (!pThis->m_strLastError.empty() || (!pThis->m_bEverConnected && pThis->m_bReportFirstConnect)) {
        Report("connected to broker " + pThis->CurrentBroker());
    }
    pThis->m_strLastError.clear();
    pThis->m_bRefused = false;
    pThis->m_bConnected = true;
    ++pThis->m_nConnects;
    pThis->m_bEverConnected = true;
    pThis->m_bUpThisAttempt = true;
    pThis->m_cond.notify_all();
}

void CMqttClient::OnDisconnect(mosquitto*, void* pUser, int)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    std::lock_guard<std::mutex> lock(pThis->m_mutex);
    pThis->m_bConnected = false;
    pThis->m_cond.notify_all();
}

void CMqttClient::OnDisconnectV5(mosquitto* pMosq, void* pUser, int nRc, const mqtt5__property*)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    // The broker's reason, when it sent a DISCONNECT; else the library's error.
    if (nRc == MQTT_RC_SESSION_TAKEN_OVER && pThis->m_fnTakenOver) {
        pThis->m_fnTakenOver();
    }
    OnDisconnect(pMosq, pUser, nRc);
}

void CMqttClient::OnPublish(mosquitto*, void* pUser, int nMid)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    // Before the count drops, so that whoever waits for it finds the acknowledgement handled.
    if (pThis->m_fnPublished) {
        pThis->m_fnPublished(nMid);
    }
    std::lock_guard<std::mutex> lock(pThis->m_mutex);
    if (pThis->m_nUnacked > 0) {
        --pThis->m_nUnacked;
    }
    pThis->m_cond.notify_all();
}

void CMqttClient::OnSubscribe(mosquitto*, void* pUser, int nMid, int nQosCount, const int* pGrantedQos)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    bool bAll = false;
    {
        std::lock_guard<std::mutex> lock(pThis->m_mutex);
        // A subscription the broker refused (a cluster that could not place it while a node
        // was away, say) is asked for again after a while, not left missing for good.
        auto it = pThis->m_mapSubscribing.find(nMid);
        if (it != pThis->m_mapSubscribing.end()) {
            if (nQosCount == 1 && pGrantedQos[0] == 0x80) {
                const auto now = std::chrono::steady_clock::now();
                if (pThis->m_mapRefused.find(it->second) == pThis->m_mapRefused.end()) {
                    Report("broker " + pThis->CurrentBroker() + " refused the subscription to " + it->second +
                           "; asking again");
                }
                int& nWaitMs = pThis->m_mapRefused[it->second].nWaitMs;
                nWaitMs = nWaitMs == 0 ? kFirstBackoffMs : std::min(nWaitMs * 2, kMaxBackoffMs);
                pThis->m_mapRefused[it->second].again = now + std::chrono::milliseconds(nWaitMs);
            } else {
                pThis->m_mapRefused.erase(it->second);
            }
            pThis->m_mapSubscribing.erase(it);
        }
        if (pThis->m_nUnconfirmedSubs > 0) {
            bAll = --pThis->m_nUnconfirmedSubs == 0;
        }
        pThis->m_cond.notify_all();
    }
    if (bAll && pThis->m_fnSubscribed) {
        pThis->m_fnSubscribed();
    }
}

void CMqttClient::OnMessage(mosquitto*, void* pUser, const mosquitto_message* pMsg)
{
    CMqttClient* pThis = static_cast<CMqttClient*>(pUser);
    if (pThis->m_fnMessage && pMsg->topic != nullptr) {
        if (pThis->m_nMaxPayload > 0 && static_cast<size_t>(pMsg->payloadlen) > pThis->m_nMaxPayload) {
            if (pThis->m_fnDropped) {
                pThis->m_fnDropped(pMsg->topic, static_cast<size_t>(pMsg->payloadlen));
            }
            return;
        }
        const std::string strPayload(static_cast<const char*>(pMsg->payload),
                                     pMsg->payload == nullptr ? 0 : static_cast<size_t>(pMsg->payloadlen));
        pThis->m_fnMessage(pMsg->topic, strPayload, pMsg->retain);
        if (pThis->m_fnSettle) {
            // Read outside LoopSettled() (with the connect, say), the message's acknowledgement
            // may go out as soon as this returns.
            ++pThis->m_nUnsettled;
            if (!pThis->m_bSettledRead) {
                pThis->m_nUnsettled = 0;
                if (!pThis->m_fnSettle()) {
                    pThis->DropConnection();
                }
            }
        }
    }
    // One read of the library goes on to the next packet, as many as it has messages of its
    // own in flight, until a read leaves EAGAIN behind: a hold takes effect from the next
    // packet on, not after all that the socket holds.
    if (pThis->m_fnHold && pThis->m_fnHold()) {
        errno = EAGAIN;
    }
}

bool CMqttClient::Subscribe(const std::string& strTopic, int nQos)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nUnconfirmedSubs;
    int nMid = 0;
    if (mosquitto_subscribe(m_pMosq, &nMid, strTopic.c_str(), nQos) != MOSQ_ERR_SUCCESS) {
        --m_nUnconfirmedSubs;
        Report("cannot subscribe to " + strTopic);
        return false;
    }
    m_mapSubscribing[nMid] = strTopic;
    WakeHeld();
    return true;
}

void CMqttClient::SubscribeRefusedAgain()
{
    std::vector<std::string> vecDue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : m_mapRefused) {
            if (m_bConnected && entry.second.again <= now) {
                entry.second.again = std::chrono::steady_clock::time_point::max();
                vecDue.push_back(entry.first);
            }
        }
    }
    for (const std::string& strTopic : vecDue) {
        Subscribe(strTopic);
    }
}

bool CMqttClient::Unsubscribe(const std::string& strTopic)
{
    const bool bOk = mosquitto_unsubscribe(m_pMosq, nullptr, strTopic.c_str()) == MOSQ_ERR_SUCCESS;
    WakeHeld();
    return bOk;
}

bool CMqttClient::Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain, int* pMid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the call: the acknowledgement may come back before it returns.
    ++m_nUnacked;
    const int nRc = mosquitto_publish(m_pMosq, pMid, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                      strPayload.data(), 1, bRetain);
    // While the broker is away the library keeps the message and sends it after the reconnect,
    // acknowledged like any other, yet says it is not connected.
    if (nRc != MOSQ_ERR_SUCCESS && nRc != MOSQ_ERR_NO_CONN) {
        --m_nUnacked;
        Report("cannot publish on " + strTopic + ": " + ErrorText(nRc));
        return false;
    }
    WakeHeld();
    return true;
}

void CMqttClient::DropConnection()
{
    // The network thread is in the callback: the socket cannot be closed under it, but once
    // shut down it neither sends nor reads, and the loop reconnects.
    const int nSock = mosquitto_socket(m_pMosq);
    if (nSock >= 0) {
        shutdown(nSock, SHUT_RDWR);
    }
}

bool CMqttClient::IsConnected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bConnected;
}

std::string CMqttClient::LastError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLastError;
}

bool CMqttClient::WaitConnected(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_bConnected || m_bStop; }) &&
           m_bConnected;
}

bool CMqttClient::WaitFirstOutcome(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, std::chrono::milliseconds(nMs),
                    [this] { return m_bConnected || m_bStop || m_nEarlyFailures >= m_vecEndpoints.size(); });
    return m_bConnected;
}

bool CMqttClient::WaitSubscribed(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nMs),
                           [this] { return (m_bConnected && m_nUnconfirmedSubs == 0) || m_bStop; }) &&
           m_bConnected;
}

unsigned long CMqttClient::Connects()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nConnects;
}

bool CMqttClient::WaitPublished(int nMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return m_nUnacked == 0; });
}

void CMqttClient::Stop(int nFlushMs)
{
    if (!LoopStarted()) {
        return;
    }
    if (nFlushMs > 0) {
        WaitPublished(nFlushMs);
    }
    RequestDisconnect();
    JoinLoop();
}

bool CMqttClient::LoopStarted()
{
    std::lock_guard<std::mutex> lock(m_joinMutex);
    return m_thread.joinable();
}

void CMqttClient::JoinLoop()
{
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CMqttClient::RequestDisconnect()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_cond.notify_all();
    }
    // Queues the DISCONNECT and wakes the network thread, which sends it and then ends.
    mosquitto_disconnect(m_pMosq);
    WakeHeld();
}

bool CMqttClient::Disconnect(int nMs)
{
    if (!LoopStarted()) {
        return false;
    }
    RequestDisconnect();
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    const bool bClosed = m_cond.wait_until(lock, deadline, [this] { return !m_bConnected; });
    // A thread that ended is joined, so that the exit does not leave it behind unjoined; one
    // held up past the deadline is left to the exit.
    if (!m_cond.wait_until(lock, deadline, [this] { return m_bLoopEnded; })) {
        return bClosed;
    }
    lock.unlock();
    JoinLoop();
    return bClosed;
}

}  // namespace talvexhost
