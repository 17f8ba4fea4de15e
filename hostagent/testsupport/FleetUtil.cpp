#include "hostagent/testsupport/FleetUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "hostagent/testsupport/TestUtil.h"

namespace fleetutil {

bool PortAccepts(int nPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    const bool bOk = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return bOk;
}

CChild::~CChild()
{
    testutil::KillChild(m_nPid);
}

bool CChild::Start(const std::vector<std::string>& vecArgv, const std::string& strOutPath,
                   const std::string& strErrPath, const std::string& strInPath)
{
    const int nOut = open(strOutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nErr = open(strErrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nNull = open(strInPath.empty() ? "/dev/null" : strInPath.c_str(), O_RDONLY | O_CLOEXEC);
    m_nPid = testutil::SpawnChild(vecArgv, nNull, nOut, nErr);
    close(nOut);
    close(nErr);
    close(nNull);
    return m_nPid > 0;
}

int CChild::Wait(int nTimeoutMs)
{
    return testutil::WaitChild(m_nPid, nTimeoutMs);
}

int CChild::Stop(int nSignal, int nTimeoutMs)
{
    if (m_nPid <= 0) {
        return -1;
    }
    kill(m_nPid, nSignal);
    return Wait(nTimeoutMs);
}

CBroker::CBroker(const std::string& strDir, const std::string& strExtraConfig)
    : m_strDir(strDir), m_strExtraConfig(strExtraConfig), m_nPort(testutil::FreePort())
{
}

CBroker::~CBroker()
{
    Stop();
}

bool CBroker::Start()
{
    // As root the broker would switch to its own user, which cannot write this directory.
    const std::string strConfig = "listener " + std::to_string(m_nPort) +
                                  " 127.0.0.1\n"
                                  "allow_anonymous true\n"
                                  "persistence true\n"
                                  "persistence_location " +
                                  m_strDir + "/\n" + (geteuid() == 0 ? "user root\n" : "") + m_strExtraConfig;
    testutil::WriteFile(m_strDir + "/mosquitto.conf", strConfig);
    m_pChild.reset(new CChild);
    if (!m_pChild->Start({"mosquitto", "-c", m_strDir + "/mosquitto.conf"}, LogPath(), LogPath())) {
        return false;
    }
    for (int i = 0; i < 500; ++i) {
        if (PortAccepts(m_nPort)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

bool CBroker::Stop()
{
    return StopBroker(m_pChild, SIGTERM);
}

bool CBroker::Kill()
{
    return StopBroker(m_pChild, SIGKILL);
}

bool StopBroker(std::unique_ptr<CChild>& pChild, int nSignal)
{
    if (!pChild) {
        return true;
    }
    const int nStatus = pChild->Stop(nSignal, 10000);
    pChild.reset();
    return nStatus != -1;
}

// A record's second line starts with its topic, never with "A " or "D ".
std::set<std::string> LiveInBox(const std::string& strPath)
{
    std::set<std::string> setLive;
    std::istringstream in(testutil::ReadFile(strPath));
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strTag;
        std::string strSeq;
        fields >> strTag >> strSeq;
        if (strTag == "A") {
            setLive.insert(strSeq);
        } else if (strTag == "D") {
            setLive.erase(strSeq);
        }
    }
    return setLive;
}

bool WaitForText(const std::string& strPath, const std::string& strText, int nTimeoutMs, int nCount)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (CountText(strPath, strText) < nCount) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

int CountText(const std::string& strPath, const std::string& strText)
{
    return testutil::Occurrences(testutil::ReadFile(strPath), strText);
}

const char* const kLabSettings = "allow_unsigned_commands = true\n";

CFleetHost::CFleetHost(const std::string& strDir, const std::string& strId, const std::string& strUrl,
                       const std::string& strExtraSettings)
    : m_strDir(strDir), m_strId(strId), m_strUrl(strUrl)
{
    testutil::WriteFile(m_strDir + "/" + m_strId + ".ini", "machine_uuid = " + m_strId + "\n" + strExtraSettings,
                        0600);
}

bool CFleetHost::Launch()
{
    m_nListening = CountText(ErrPath(), "listening on");
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-host", "--mqtt", m_strUrl, "--settings",
                                     SettingsPath(), "--sandbox", SandboxPath(), "--log", LogPath()};
    if (m_bRecordPauses) {
        vecArgv.push_back("--record-pauses");
    }
    return m_child.Start(vecArgv, m_strDir + "/" + m_strId + ".out", ErrPath());
}

bool CFleetHost::WaitListening(int nTimeoutMs)
{
    return WaitForText(ErrPath(), "listening on", nTimeoutMs, m_nListening + 1);
}

bool CFleetd::Start(int nTimeoutMs)
{
    m_nReady = CountText(ErrPath(), "ready:");
    return m_child.Start({testutil::BuildDir() + "/talvex-fleetd", "--settings", m_strSettingsPath},
                         m_strDir + "/fleetd.out", ErrPath()) &&
           WaitForText(ErrPath(), "ready:", nTimeoutMs, m_nReady + 1);
}

bool CCollector::Start(int nPort, const std::string& strClientId, const std::vector<std::string>& vecTopics,
                       const hostagent::_stHostSettings& settings)
{
    talvexhost::_stMqttEndpoint endpoint;
    endpoint.strHost = "127.0.0.1";
    endpoint.nPort = nPort;
    std::string strWhy;
    m_client.SetReportFirstConnect(false);
    const bool bStarted = m_client.Start(
        endpoint, strClientId, true, settings,
        [this](const std::string& strTopic, const std::string& strPayload, bool) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecReceived.push_back({strTopic, strPayload});
            m_cond.notify_all();
        },
        [this, vecTopics] {
            for (const std::string& strTopic : vecTopics) {
                m_client.Subscribe(strTopic);
            }
        },
        strWhy);
    return bStarted && m_client.WaitSubscribed(10000);
}

std::vector<_stReceived> CCollector::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecReceived;
}

bool CCollector::WaitCount(size_t nCount, int nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                           [this, nCount] { return m_vecReceived.size() >= nCount; });
}

bool CCollector::Publish(const std::string& strTopic, const std::string& strPayload, bool bRetain)
{
    return m_client.Publish(strTopic, strPayload, bRetain);
}

bool MakeCertificates(const std::string& strDir)
{
    return testutil::Shell(
               "cd '" + strDir +
               "' && "
               "for ca in ca wrongca; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
               "-keyout $ca.key -out $ca.crt -days 2 -subj /CN=$ca >/dev/null 2>&1 || exit 1; done; "
               "for srv in good:IP:127.0.0.1 other:DNS:other.invalid; do n=${srv%%:*}; "
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr "
               "-subj /CN=$n >/dev/null 2>&1 && printf 'subjectAltName=%s\\n' ${srv#*:} > $n.ext && "
               "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext "
               "-out $n.crt >/dev/null 2>&1 || exit 1; done; "
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr "
               "-subj /CN=client >/dev/null 2>&1 && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key "
               "-CAcreateserial -days 2 -out client.crt >/dev/null 2>&1 && chmod 600 *.key") == 0;
}

int RunCtl(const testutil::CTempDir& tmp, const std::vector<std::string>& vecArgs, std::string& strOut,
           std::string& strErr, const std::string& strStdin)
{
    static int s_nRun = 0;
    const std::string strBase = tmp.Sub("ctl" + std::to_string(++s_nRun));
    std::vector<std::string> vecArgv{testutil::BuildDir() + "/talvex-ctl"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    testutil::WriteFile(strBase + ".in", strStdin);
    CChild ctl;
    if (!ctl.Start(vecArgv, strBase + ".out", strBase + ".err", strBase + ".in")) {
        return -1;
    }
    const int nStatus = ctl.Wait(120000);
    strOut = testutil::ReadFile(strBase + ".out");
    strErr = testutil::ReadFile(strBase + ".err");
    return nStatus;
}

std::string SignedAnswer(const talvexhost::CEd25519Key& key, const std::string& strMachine, const std::string& strType,
                         const talvexhost::_stCommandEnvelope& re, const std::string& strBody)
{
    talvexhost::_stAnswerEnvelope env;
    env.strMachine = strMachine;
    env.strType = strType;
    env.nTs = talvexhost::UnixMillis();
    env.strRe = re.strNonce;
    env.strCmd = talvexhost::CommandHash(re);
    env.strBody = strBody;
    std::string strJson;
    std::string strWhy;
    return talvexhost::SignAnswer(key, env, strJson, strWhy) ? strJson : std::string();
}

std::string CheckBody(const std::string& strCheck, const std::string& strCmdIdx, const std::string& strViewType)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("check");
    writer.String(strCheck.c_str());
    writer.Key("cmd_idx");
    writer.String(strCmdIdx.c_str());
    writer.Key("view_type");
    writer.String(strViewType.c_str());
    writer.Key("view_object");
    writer.String("1");
    writer.Key("view_param");
    writer.String("1");
    writer.EndObject();
    return buffer.GetString();
}

std::string CmdIdxOf(const std::string& strBody)
{
    rapidjson::Document doc;
    doc.Parse(strBody.c_str());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("cmd_idx") || !doc["cmd_idx"].IsString()) {
        return std::string();
    }
    return doc["cmd_idx"].GetString();
}

}  // namespace fleetutil
